#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "model/interface.hpp"
#include "web/http/message.hpp"

namespace router {

// The store, opened at start-up before anything listens.
extern std::unique_ptr<model::DBHandler> db;

// Creates the empty approval map of the discovery registry (start-up step 1).
void initRegistry();

// Locks operator actions behind `token` (start-up, before NewRouter).
// Without it every request is served as without an operator token.
void lockOperatorActions(std::string_view token);

// Builds the route table once, with the middleware chain in front of it
// serving static files from `publicDir`, and returns the handler the HTTP
// server calls for every request.
web::Handler NewRouter(std::string publicDir);

// For the graceful stop: sends every open feed (/noti and /discover) a close
// frame with code 1001 (going away) and ends it; a feed whose handshake is
// under way ends right after it. Safe from any thread; returns at once, the
// feeds end on their own threads (within a few seconds for a client that
// never answers the close).
void closeFeeds();

}  // namespace router
