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
#include "web/websocket.hpp"

namespace asio = boost::asio;

namespace router {

namespace {

std::vector<DeviceRef> discoveredDevices;
std::optional<std::unordered_map<std::string, std::shared_ptr<ApprovalChan>>> waitPermission;
std::vector<std::shared_ptr<DiscoveryChan>> discoveredNotifications;
std::mutex mutex;
// Counts the changes of the waiting list (under `mutex`), so that feeds woken
// for the same list share one encoding of it.
std::uint64_t listVersion = 0;

struct Encoded {
  std::uint64_t version = 0;
  std::shared_ptr<const std::string> payload;
};
Encoded lastEncoded;  // under encodedMutex
std::mutex encodedMutex;

// The list of this version as a feed message; encoded here unless another
// feed has done it already.
std::shared_ptr<const std::string> encodeWaiting(const std::vector<DeviceRef>& waiting,
                                                 std::uint64_t version) {
  {
    std::lock_guard lock(encodedMutex);
    if (lastEncoded.payload && lastEncoded.version == version) return lastEncoded.payload;
  }
  auto payload = std::make_shared<std::string>();
  payload->reserve(2 + waiting.size() * 320);
  payload->push_back('[');
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    if (i != 0) payload->push_back(',');
    model::appendJson(*payload, *waiting[i]);
  }
  payload->append("]\n");
  std::lock_guard lock(encodedMutex);
  if (!lastEncoded.payload || version >= lastEncoded.version) lastEncoded = {version, payload};
  return payload;
}

// With `mutex` held. A full queue already holds a wake-up, and the feed
// copies the list only after taking it, so a failed try_send loses nothing.
void wakeDiscovery(const std::string& did) {
  for (auto& q : discoveredNotifications) q->try_send(boost::system::error_code{}, did);
}

template <class T>
void swapRemove(std::vector<T>& list, const T& item) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == item) {
      list[i] = std::move(list.back());
      list.pop_back();
      return;
    }
  }
}

}  // namespace

void resetRegistry() {
  std::lock_guard lock(mutex);
  discoveredDevices.clear();
  ++listVersion;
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
  std::lock_guard lock(mutex);
  // The queue is filed before the device is listed and any feed woken, so
  // every identifier a feed shows can already be approved.
  (*waitPermission)[did] = approval;
  discoveredDevices.push_back(device);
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

void removeDevice(const DeviceRef& device) { swapRemove(discoveredDevices, device); }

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

namespace {

std::vector<DeviceRef> copyWaiting(std::uint64_t& version) {
  std::lock_guard lock(mutex);
  version = listVersion;
  return discoveredDevices;
}

}  // namespace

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
    std::uint64_t version = 0;
    const auto waiting = copyWaiting(version);
    const std::shared_ptr<const std::string> payload = encodeWaiting(waiting, version);
    if (auto err = co_await upgraded.feed->send(*payload)) {
      base::logLine(err.text());
      break;
    }
  }
  unsubscribeDiscovery(queue);
}

}  // namespace router
