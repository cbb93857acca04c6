#pragma once

// The middleware room: the chain that every request passes through before
// its handler (the recovery layer that turns a failure into a 500 answer,
// and the request log), over the http room's request and response.

#include <chrono>
#include <functional>

#include "web/http/message.hpp"

namespace web {

// One answered request as the chain saw it, for figures.
struct Served {
  using Clock = std::chrono::steady_clock;
  int status = 0;            // the status that went out (500 after a failure)
  Clock::duration took{};    // from entering the chain to its end
  bool reachedLast = false;  // `inner` passed it on to `last`
};
using Observer = std::function<void(const Request&, const Served&)>;

// The chain in front of `last`: the recovery layer, the request log, then
// `inner` when there is one (the static files). `observe`, when given, hears
// of every request once it has been answered.
Handler middlewareChain(Handler last, Stage inner = nullptr, Observer observe = nullptr);

}  // namespace web
