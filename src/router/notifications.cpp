#include "router/notifications.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "json/writer.hpp"
#include "metrics/metrics.hpp"
#include "router/handlers.hpp"
#include "router/replies.hpp"
#include "web/websocket/websocket.hpp"

namespace asio = boost::asio;

namespace router {

struct ThreadFeeds;

// Before its handshake ends a feed's queue is the slot `early`; after it,
// the feed's own slot of one waiting message.
class NotiChan {
 public:
  std::uint64_t since = 0;  // broadcasts up to this one are not for it
  std::shared_ptr<ThreadFeeds> thread;
  std::shared_ptr<web::Feed> feed;
  web::Message early;
  bool goAway = false;
  bool removed = false;

  // Hands the message to the feed, which writes it at once when it can.
  web::Feed::Offer offer(const web::Message& message) {
    if (removed) return web::Feed::Offer::ended;
    if (feed) return feed->send(message);
    if (early) return web::Feed::Offer::full;
    early = message;
    return web::Feed::Offer::taken;
  }
};

using Queue = std::shared_ptr<NotiChan>;

// The feeds of one I/O thread. `feeds` is used only on that thread, so a
// broadcast walks it there without a lock; `count` is under notiMutex.
struct ThreadFeeds {
  ThreadFeeds(asio::any_io_executor e, const void* c) : executor(std::move(e)), context(c) {}
  asio::any_io_executor executor;
  const void* context;
  std::vector<Queue> feeds;
  std::size_t count = 0;
};

namespace {

// The threads that have feeds, each listed once while its count is not 0,
// and the number of broadcasts made, which orders subscriptions against
// them: a feed gets the broadcasts numbered after its `since`.
std::vector<std::shared_ptr<ThreadFeeds>> notifications;
std::uint64_t broadcasts = 0;
std::mutex notiMutex;

constexpr auto kPutBound = std::chrono::seconds(1);
constexpr auto kRetryPause = std::chrono::milliseconds(5);
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using DoneChan = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One broadcast on its way through the threads; the last thread to finish
// wakes the sender.
struct Round {
  Round(const asio::any_io_executor& sender, std::uint64_t n, web::Message m, std::size_t threads)
      : number(n),
        message(std::move(m)),
        deadline(std::chrono::steady_clock::now() + kPutBound),
        left(threads),
        done(sender, 1) {}

  void threadDone() {
    if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      done.try_send(boost::system::error_code{});
    }
  }

  const std::uint64_t number;
  const web::Message message;
  const std::chrono::steady_clock::time_point deadline;
  std::atomic<std::size_t> left;
  DoneChan done;
};

std::string encode(const Notification& n) {
  std::string out = "{";
  json::appendKey(out, "Msg");
  json::appendString(out, n.Msg);
  out += "}\n";
  return out;
}

// Full queues are retried on their own thread until they take the message
// or the bound has passed; a feed still full then is a stalled reader and
// misses it.
asio::awaitable<void> retryFull(std::vector<Queue> full, std::shared_ptr<Round> round) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!full.empty() && std::chrono::steady_clock::now() < round->deadline) {
    pause.expires_after(kRetryPause);
    co_await pause.async_wait(use_tuple);
    std::erase_if(
        full, [&](const Queue& q) { return q->offer(round->message) != web::Feed::Offer::full; });
  }
  round->threadDone();
}

// On the thread of `thread`: one pass that puts the message into each
// queue and writes it (the sender's reply has gone already), then the word
// to the sender.
void deliver(const std::shared_ptr<ThreadFeeds>& thread, const std::shared_ptr<Round>& round) {
  std::vector<Queue> full;
  const std::vector<Queue>& feeds = thread->feeds;
  const std::size_t n = feeds.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The feeds' state is spread over the heap: each one's is fetched in
    // stages while the writes to the ones before it go out.
    if (i + 3 < n) __builtin_prefetch(feeds[i + 3].get());
    if (i + 2 < n && feeds[i + 2]->feed) feeds[i + 2]->feed->prefetchState();
    if (i + 1 < n && feeds[i + 1]->feed) feeds[i + 1]->feed->prefetchSocket();
    const Queue& q = feeds[i];
    if (q->since >= round->number) continue;  // subscribed after the broadcast
    if (q->offer(round->message) == web::Feed::Offer::full) full.push_back(q);
  }
  if (full.empty()) {
    round->threadDone();
  } else {
    asio::co_spawn(thread->executor, retryFull(std::move(full), round), asio::detached);
  }
}

// On the executor's thread: the queue joins that thread's list.
Queue subscribe(const asio::any_io_executor& executor) {
  const void* context = &asio::query(executor, asio::execution::context);
  auto queue = std::make_shared<NotiChan>();
  {
    std::lock_guard lock(notiMutex);
    queue->since = broadcasts;
    for (const auto& t : notifications) {
      if (t->context == context) queue->thread = t;
    }
    if (!queue->thread) {
      queue->thread = std::make_shared<ThreadFeeds>(executor, context);
      notifications.push_back(queue->thread);
    }
    ++queue->thread->count;
  }
  queue->thread->feeds.push_back(queue);
  return queue;
}

}  // namespace

std::size_t notificationCount() {
  std::lock_guard lock(notiMutex);
  std::size_t n = 0;
  for (const auto& t : notifications) n += t->count;
  return n;
}

asio::awaitable<void> sendNotification(std::shared_ptr<const Notification> noti) {
  web::Message message = web::frameText(encode(*noti));
  std::vector<std::shared_ptr<ThreadFeeds>> threads;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(notiMutex);
    number = ++broadcasts;
    threads = notifications;
  }
  if (threads.empty()) co_return;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto round = std::make_shared<Round>(executor, number, std::move(message), threads.size());
  // One wake-up per thread, not one per feed.
  for (auto& t : threads) {
    asio::post(t->executor, [t, round] { deliver(t, round); });
  }
  co_await round->done.async_receive(use_tuple);
}

asio::awaitable<void> sendNotification(std::string_view msg) {
  auto noti = std::make_shared<const Notification>(Notification{std::string(msg)});
  co_await sendNotification(noti);
}

void removeNotification(const std::shared_ptr<NotiChan>& queue) {
  if (queue->removed) return;
  queue->removed = true;
  const std::shared_ptr<ThreadFeeds> thread = std::move(queue->thread);
  std::vector<Queue>& list = thread->feeds;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == queue) {
      list[i] = std::move(list.back());
      list.pop_back();
      break;
    }
  }
  std::lock_guard lock(notiMutex);
  if (--thread->count == 0) std::erase(notifications, thread);
}

void closeNotificationFeeds() {
  std::vector<std::shared_ptr<ThreadFeeds>> threads;
  {
    std::lock_guard lock(notiMutex);
    threads = notifications;
  }
  for (auto& t : threads) {
    asio::post(t->executor, [t] {
      for (const Queue& q : t->feeds) {
        q->goAway = true;
        if (q->feed) q->feed->goAway();
      }
    });
  }
}

asio::awaitable<void> GetNotification(web::Request& r, web::Response& w) {
  // Subscribed before the handshake: a message broadcast during it waits in
  // the queue and is written right after it.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const Queue notiChan = subscribe(executor);
  auto upgraded = co_await web::upgrade(r, w);
  if (!upgraded.feed) {
    co_await errorReply(w, 400, upgraded.reason);
    removeNotification(notiChan);
    co_return;
  }
  const std::shared_ptr<web::Feed> feed = std::move(upgraded.feed);
  const metrics::OpenFeed open(metrics::Feed::Notification);
  notiChan->feed = feed;
  if (notiChan->early) feed->offer(std::exchange(notiChan->early, nullptr));
  if (notiChan->goAway) feed->goAway();
  // The feed reads its client while it waits: a client that leaves ends it
  // at once, not at the next message.
  const base::Error err = co_await feed->run();
  if (err) {
    base::logLine(err.text());
    w.setStatus(400);
  }
  removeNotification(notiChan);
}

}  // namespace router
