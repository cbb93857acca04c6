#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace web {

// A connection taken over from the HTTP server (a WebSocket feed).
struct TakenConnection {
  boost::asio::ip::tcp::socket socket;
  // Bytes the server had read from the client beyond the request head.
  std::string buffered;
};

}  // namespace web
