#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "web/http/message.hpp"

namespace web {

// Reads the request body no further than the end of its first JSON value (or
// the point where it can no longer be one) and returns those bytes.
boost::asio::awaitable<std::string> readJsonValue(Request& request);

}  // namespace web
