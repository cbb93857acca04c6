#include "router/discovery.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/log.hpp"
#include "metrics/metrics.hpp"
#include "router/discovery_chans.hpp"
#include "router/handlers.hpp"
#include "router/replies.hpp"
#include "web/websocket/websocket.hpp"

namespace asio = boost::asio;

namespace router {

namespace {

std::vector<DeviceRef> discoveredDevices;
std::optional<std::unordered_map<std::string, std::shared_ptr<ApprovalChan>>> waitPermission;
std::vector<std::shared_ptr<DiscoveryChan>> discoveredNotifications;
std::mutex mutex;

// Also under `mutex`: the JSON text of each waiting record, in list order (a
// record never changes while it waits, so it is encoded once, when filed);
// the number of changes of the list; and the last list sent as a message, so
// that feeds woken for the same list share it.
using Fragment = std::shared_ptr<const std::string>;
std::vector<Fragment> discoveredJson;
std::uint64_t listVersion = 0;
std::uint64_t sentVersion = 0;
web::Message sentPayload;

// The waiting list as one framed feed message: taken as it was last sent
// when the list has not changed since, else built outside the lock from the
// records' texts copied under it.
web::Message currentPayload() {
  std::vector<Fragment> parts;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(mutex);
    if (sentPayload && sentVersion == listVersion) return sentPayload;
    version = listVersion;
    parts = discoveredJson;
  }
  std::size_t size = 3 + parts.size();
  for (const Fragment& f : parts) size += f->size();
  std::string text;
  text.reserve(size);
  text.push_back('[');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) text.push_back(',');
    text.append(*parts[i]);
  }
  text.append("]\n");
  web::Message payload = web::frameText(text);
  std::lock_guard lock(mutex);
  if (!sentPayload || version > sentVersion) {
    sentVersion = version;
    sentPayload = payload;
  }
  return payload;
}

// With `mutex` held. A full queue already holds a wake-up, and the feed
// copies the list only after taking it, so a failed try_send loses nothing.
void wakeDiscovery(const std::string& did) {
  for (auto& q : discoveredNotifications) q->try_send(boost::system::error_code{}, did);
}

// Swap with the last; returns the position the item had, or npos.
template <class T>
std::size_t swapRemove(std::vector<T>& list, const T& item) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == item) {
      list[i] = std::move(list.back());
      list.pop_back();
      return i;
    }
  }
  return static_cast<std::size_t>(-1);
}

}  // namespace

void resetRegistry() {
  std::lock_guard lock(mutex);
  discoveredDevices.clear();
  discoveredJson.clear();
  ++listVersion;
  sentPayload.reset();
  waitPermission.emplace();
  discoveredNotifications.clear();
}

void initRegistry() { resetRegistry(); }

RegistrySizes registrySizes() {
  std::lock_guard lock(mutex);
  return {discoveredDevices.size(), waitPermission->size(), discoveredNotifications.size()};
}

void fileDevice(const DeviceRef& device, const std::string& did,
                const std::shared_ptr<ApprovalChan>& approval) {
  auto json = std::make_shared<std::string>();
  model::appendJson(*json, *device);
  Fragment fragment = std::move(json);
  std::lock_guard lock(mutex);
  // The queue is filed before the device is listed and any feed woken, so
  // every identifier a feed shows can already be approved.
  (*waitPermission)[did] = approval;
  discoveredDevices.push_back(device);
  discoveredJson.push_back(std::move(fragment));
  ++listVersion;
  wakeDiscovery(did);
}

void withdrawDevice(const DeviceRef& device, const std::string& did) {
  std::lock_guard lock(mutex);
  waitPermission->erase(did);
  removeDevice(device);
  ++listVersion;
  wakeDiscovery(did);
}

std::shared_ptr<ApprovalChan> findApproval(const std::string& did) {
  std::lock_guard lock(mutex);
  auto it = waitPermission->find(did);
  return it == waitPermission->end() ? nullptr : it->second;
}

void removeDevice(const DeviceRef& device) {
  const std::size_t at = swapRemove(discoveredDevices, device);
  if (at >= discoveredJson.size()) return;
  discoveredJson[at] = std::move(discoveredJson.back());
  discoveredJson.pop_back();
}

void subscribeDiscovery(const std::shared_ptr<DiscoveryChan>& queue) {
  std::lock_guard lock(mutex);
  discoveredNotifications.push_back(queue);
  if (!discoveredDevices.empty()) queue->try_send(boost::system::error_code{}, std::string());
}

void unsubscribeDiscovery(const std::shared_ptr<DiscoveryChan>& queue) {
  std::lock_guard lock(mutex);
  swapRemove(discoveredNotifications, queue);
}

std::vector<DeviceRef> copyWaiting() {
  std::lock_guard lock(mutex);
  return discoveredDevices;
}

void closeDiscoveryFeeds() {
  std::vector<std::shared_ptr<DiscoveryChan>> queues;
  {
    std::lock_guard lock(mutex);
    queues = discoveredNotifications;
  }
  for (auto& q : queues) {
    asio::post(q->get_executor(), [q] {
      q->goAway = true;
      if (auto feed = q->feed.lock()) feed->goAway();
    });
  }
}

namespace {

// Each wake-up the feed takes makes its next message the list as it is
// when the feed gets to send it; several while it is busy make one.
void takeWakeUps(std::shared_ptr<DiscoveryChan> queue, std::shared_ptr<web::Feed> feed) {
  DiscoveryChan& q = *queue;
  q.async_receive([queue = std::move(queue), feed = std::move(feed)](boost::system::error_code ec,
                                                                     const std::string&) mutable {
    if (ec || feed->ended()) return;
    feed->refresh(currentPayload);
    feed->flush();
    takeWakeUps(std::move(queue), std::move(feed));
  });
}

}  // namespace

asio::awaitable<void> GetDiscoveredDevices(web::Request& r, web::Response& w) {
  // Subscribed before the handshake: a wake-up during it (or the one a
  // waiting list leaves at once) leads to a list right after it.
  auto queue = std::make_shared<DiscoveryChan>(co_await asio::this_coro::executor, 1);
  subscribeDiscovery(queue);
  auto upgraded = co_await web::upgrade(r, w);
  if (!upgraded.feed) {
    co_await errorReply(w, 400, upgraded.reason);
    unsubscribeDiscovery(queue);
    co_return;
  }
  const std::shared_ptr<web::Feed> feed = std::move(upgraded.feed);
  const metrics::OpenFeed open(metrics::Feed::Discovery);
  queue->feed = feed;
  if (queue->goAway) feed->goAway();
  takeWakeUps(queue, feed);
  // The feed reads its client while it waits: a client that leaves ends it
  // at once, not at the next list.
  const base::Error err = co_await feed->run();
  if (err) base::logLine(err.text());
  unsubscribeDiscovery(queue);
  // The wake-up still awaited completes now, and lets go of the feed.
  queue->cancel();
  queue->close();
}

}  // namespace router
