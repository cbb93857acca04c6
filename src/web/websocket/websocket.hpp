#pragma once

// The server side of the one-way WebSocket feeds: the upgrade with its fixed
// settings and refusals, and a connection that only ever sends.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "web/http/message.hpp"

namespace web {

class FeedConnection {
 public:
  explicit FeedConnection(std::unique_ptr<TakenConnection> raw);
  ~FeedConnection();  // closes the connection
  FeedConnection(const FeedConnection&) = delete;
  FeedConnection& operator=(const FeedConnection&) = delete;

  // Sends `payload` (a JSON text and its line break) as one text message.
  // After a failed write every send returns that same failure at once.
  boost::asio::awaitable<base::Error> send(std::string_view payload);

 private:
  std::unique_ptr<TakenConnection> raw_;
  base::Error failure_;
};

struct Upgrade {
  std::unique_ptr<FeedConnection> feed;  // set on success
  std::string reason;                    // the refusal's reason text otherwise
};

// Upgrades the request; on a refusal that can still be answered, the refusal
// answer has been written to `response` (status, Sec-Websocket-Version,
// plain text, nosniff, the reason phrase and a line break).
boost::asio::awaitable<Upgrade> upgrade(Request& request, Response& response);

}  // namespace web
