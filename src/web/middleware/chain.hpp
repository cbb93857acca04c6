#pragma once

// The middleware room: the chain that every request passes through before
// its handler (the recovery layer that turns a failure into a 500 answer,
// and the request log), over the http room's request and response.

#include "web/http/message.hpp"

namespace web {

// The chain in front of `last`: the recovery layer, the request log, then
// `inner` when there is one (the static files).
Handler middlewareChain(Handler last, Stage inner = nullptr);

}  // namespace web
