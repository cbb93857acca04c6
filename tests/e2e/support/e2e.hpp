#pragma once

// The end-to-end harness: the server as a child process, an HTTP client, a
// WebSocket client, a tiny service to forward to, a stand-in docker, and a
// look into the database file.

#include "announce.hpp"      // IWYU pragma: export
#include "common.hpp"        // IWYU pragma: export
#include "docker_stub.hpp"   // IWYU pragma: export
#include "http.hpp"          // IWYU pragma: export
#include "process.hpp"       // IWYU pragma: export
#include "server.hpp"        // IWYU pragma: export
#include "sql.hpp"           // IWYU pragma: export
#include "tiny_service.hpp"  // IWYU pragma: export
#include "websocket.hpp"     // IWYU pragma: export
#include "wire.hpp"          // IWYU pragma: export
