#pragma once

#include <string>

#include "web/http.hpp"

namespace web {

// The chain in front of `last`: recovery layer, request log, static files
// from `staticDir` (index file "index.html").
Handler middlewareChain(Handler last, std::string staticDir);

}  // namespace web
