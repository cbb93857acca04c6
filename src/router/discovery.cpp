#include "router/discovery.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/log.hpp"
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
std::shared_ptr<const std::string> sentPayload;

// The waiting list as one feed message: taken as it was last sent when the
// list has not changed since, else built outside the lock from the records'
// texts copied under it.
std::shared_ptr<const std::string> currentPayload() {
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
  auto payload = std::make_shared<std::string>();
  payload->reserve(size);
  payload->push_back('[');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) payload->push_back(',');
    payload->append(*parts[i]);
  }
  payload->append("]\n");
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
}

void unsubscribeDiscovery(const std::shared_ptr<DiscoveryChan>& queue) {
  std::lock_guard lock(mutex);
  swapRemove(discoveredNotifications, queue);
}

std::vector<DeviceRef> copyWaiting() {
  std::lock_guard lock(mutex);
  return discoveredDevices;
}

asio::awaitable<void> GetDiscoveredDevices(web::Request& r, web::Response& w) {
  // Subscribed before the handshake: a wake-up during it leads to a list
  // right after it.
  auto queue = std::make_shared<DiscoveryChan>(co_await asio::this_coro::executor, 1);
  subscribeDiscovery(queue);
  auto upgraded = co_await web::upgrade(r, w);
  if (!upgraded.feed) {
    co_await errorReply(w, 400, upgraded.reason);
    unsubscribeDiscovery(queue);
    co_return;
  }
  for (;;) {
    auto [ec, did] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    const std::shared_ptr<const std::string> payload = currentPayload();
    if (auto err = co_await upgraded.feed->send(*payload)) {
      base::logLine(err.text());
      break;
    }
  }
  unsubscribeDiscovery(queue);
}

}  // namespace router
