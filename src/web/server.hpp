#pragma once

#include <string_view>

#include "base/error.hpp"
#include "web/http.hpp"

namespace web {

// Listens on `address` (":3000": the port on every local address) and serves
// every connection on a coroutine of its own, with `threads` I/O threads.
// Returns the bind or listen failure ("listen tcp :3000: bind: address
// already in use"), or the accept failure that ended serving.
base::Error listenAndServe(std::string_view address, Handler handler, unsigned threads);

}  // namespace web
