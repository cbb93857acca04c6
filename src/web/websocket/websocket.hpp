#pragma once

// The server side of the WebSocket feeds: the upgrade with its fixed
// settings and refusals, and the feed it gives (web/websocket/feed.hpp),
// which sends messages and reads what the client sends meanwhile.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "web/http/message.hpp"
#include "web/websocket/feed.hpp"

namespace web {

struct Upgrade {
  std::shared_ptr<Feed> feed;  // set on success
  std::string reason;          // the refusal's reason text otherwise
};

// Upgrades the request; on a refusal that can still be answered, the refusal
// answer has been written to `response` (status, Sec-Websocket-Version,
// plain text, nosniff, the reason phrase and a line break).
boost::asio::awaitable<Upgrade> upgrade(Request& request, Response& response);

}  // namespace web
