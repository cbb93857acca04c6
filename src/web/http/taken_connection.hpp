#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "web/http/tracker.hpp"

namespace web {

// A connection taken over from the HTTP server (a WebSocket feed).
struct TakenConnection {
  boost::asio::ip::tcp::socket socket;
  // Bytes the server had read from the client beyond the request head.
  std::string buffered;
  // Counts it among the server's feeds while it lives.
  TakenHold hold{};
};

}  // namespace web
