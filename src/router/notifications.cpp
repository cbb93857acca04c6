#include "router/notifications.hpp"

#include <boost/asio/as_tuple.hpp>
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
#include "web/websocket/websocket.hpp"

namespace asio = boost::asio;

namespace router {

// Carries the notification already in its feed form: a broadcast encodes it
// once, not once per feed.
class NotiChan : public asio::experimental::concurrent_channel<void(
                     boost::system::error_code, std::shared_ptr<const std::string>)> {
 public:
  using basic_concurrent_channel::basic_concurrent_channel;
};

namespace {

std::vector<std::shared_ptr<NotiChan>> notifications;
std::mutex notiMutex;

constexpr auto kPutBound = std::chrono::seconds(1);
constexpr auto kRetryPause = std::chrono::milliseconds(5);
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
  const auto payload = std::make_shared<const std::string>(encode(*noti));
  std::vector<std::shared_ptr<NotiChan>> queues;
  {
    std::lock_guard lock(notiMutex);
    queues = notifications;
  }
  // Queues with room take the message at once; only full ones are waited for.
  std::vector<std::shared_ptr<NotiChan>> full;
  for (auto& q : queues) {
    if (!q->try_send(boost::system::error_code{}, payload) && q->is_open()) full.push_back(q);
  }
  if (full.empty()) co_return;

  // Full queues are retried until they take the message or the bound has
  // passed; a feed still full then is a stalled reader and misses it.
  const auto deadline = std::chrono::steady_clock::now() + kPutBound;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!full.empty() && std::chrono::steady_clock::now() < deadline) {
    pause.expires_after(kRetryPause);
    co_await pause.async_wait(use_tuple);
    std::erase_if(full, [&](const std::shared_ptr<NotiChan>& q) {
      return q->try_send(boost::system::error_code{}, payload) || !q->is_open();
    });
  }
}

asio::awaitable<void> sendNotification(std::string_view msg) {
  auto noti = std::make_shared<const Notification>(Notification{std::string(msg)});
  co_await sendNotification(noti);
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
    auto [ec, payload] = co_await notiChan->async_receive(use_tuple);
    if (ec) break;  // closed: cannot happen while subscribed, but never spin
    if (auto err = co_await upgraded.feed->send(*payload)) {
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
