#pragma once

// Connecting to a service or proxy: name lookup, the 30-second limit, the
// socket's keep-alive probes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "web/client/url.hpp"

namespace web::client_detail {

struct Dialed {
  boost::asio::ip::tcp::socket socket;
  std::string cause;  // empty when connected
  bool v6 = false;
};

// Connects to the URL's host and port (80 when it has none).
boost::asio::awaitable<Dialed> dial(const Url& peer);

}  // namespace web::client_detail
