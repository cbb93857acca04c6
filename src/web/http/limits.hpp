#pragma once

#include <chrono>

namespace web {

// How long the server waits on a slow client (nginx's defaults). Zero: no
// limit. A handler waiting on something other than its client, and a
// connection taken over (a feed), are never cut by these.
struct Limits {
  // No request in progress: before the first one, between keep-alive
  // requests, and while the client is let to close after our last answer.
  std::chrono::seconds idle{75};
  // From the start of a request head to its end.
  std::chrono::seconds header{60};
  // A request body read or an answer written that moves no byte for this long.
  std::chrono::seconds body{60};
};

}  // namespace web
