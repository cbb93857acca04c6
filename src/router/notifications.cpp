#include "router/notifications.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "json/writer.hpp"
#include "router/handlers.hpp"
#include "router/replies.hpp"
#include "web/websocket.hpp"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace router {

class NotiChan
    : public asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                         std::shared_ptr<const Notification>)> {
 public:
  using basic_concurrent_channel::basic_concurrent_channel;
};

namespace {

std::vector<std::shared_ptr<NotiChan>> notifications;
std::mutex notiMutex;

constexpr auto kPutBound = std::chrono::seconds(1);
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string encode(const Notification& n) {
  std::string out = "{";
  json::appendKey(out, "Msg");
  json::appendString(out, n.Msg);
  out += "}\n";
  return out;
}

}  // namespace

std::size_t notificationCount() {
  std::lock_guard lock(notiMutex);
  return notifications.size();
}

asio::awaitable<void> sendNotification(std::shared_ptr<const Notification> noti) {
  std::vector<std::shared_ptr<NotiChan>> queues;
  {
    std::lock_guard lock(notiMutex);
    queues = notifications;
  }
  // Queues with room take the message at once; only full ones are waited for.
  std::vector<std::shared_ptr<NotiChan>> full;
  for (auto& q : queues) {
    if (!q->try_send(boost::system::error_code{}, noti) && q->is_open()) full.push_back(q);
  }
  if (full.empty()) co_return;

  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(kPutBound);
  for (auto& q : full) {
    if (deadline.expiry() <= asio::steady_timer::clock_type::now()) {
      q->try_send(boost::system::error_code{}, noti);
      continue;
    }
    co_await (q->async_send(boost::system::error_code{}, noti, use_tuple) ||
              deadline.async_wait(use_tuple));
  }
}

asio::awaitable<void> sendNotification(std::string msg) {
  co_await sendNotification(std::make_shared<const Notification>(Notification{std::move(msg)}));
}

void removeNotification(const std::shared_ptr<NotiChan>& queue) {
  std::lock_guard lock(notiMutex);
  for (std::size_t i = 0; i < notifications.size(); ++i) {
    if (notifications[i] == queue) {
      notifications[i] = std::move(notifications.back());
      notifications.pop_back();
      return;
    }
  }
}

asio::awaitable<void> GetNotification(web::Request& r, web::Response& w) {
  auto notiChan = std::make_shared<NotiChan>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(notiMutex);
    notifications.push_back(notiChan);
  }
  auto upgraded = co_await web::upgrade(r, w);
  if (!upgraded.feed) {
    co_await errorReply(w, 400, upgraded.reason);
    removeNotification(notiChan);
    notiChan->close();
    co_return;
  }
  for (;;) {
    auto [ec, noti] = co_await notiChan->async_receive(use_tuple);
    if (ec) break;  // closed: cannot happen while subscribed, but never spin
    if (auto err = co_await upgraded.feed->send(encode(*noti))) {
      base::logLine(err.text());
      w.setStatus(400);
      break;
    }
  }
  removeNotification(notiChan);
  // Senders holding a copy of the list see a closed queue and never wait for it.
  notiChan->close();
}

}  // namespace router
