#pragma once

// The discovery registry: devices waiting for approval, their approval
// queues, and the wake-up queues of the open /discover feeds, all guarded by
// `mutex`. No store call, network write or blocking put happens under it.

#include <memory>
#include <string>
#include <vector>

#include "model/device.hpp"

namespace router {

class ApprovalChan;   // capacity 0: a hand-over of one yes/no decision
class DiscoveryChan;  // capacity 1: a wake-up carrying a DID

using DeviceRef = std::shared_ptr<const model::Device>;

// Files a device: its approval queue under `did`, the record appended to the
// waiting list, every discovery feed woken.
void fileDevice(const DeviceRef& device, const std::string& did,
                const std::shared_ptr<ApprovalChan>& approval);
// Withdraws a device: the approval queue leaves the map, the record leaves
// the list, every discovery feed is woken.
void withdrawDevice(const DeviceRef& device, const std::string& did);
// The approval queue of a waiting device, or null when it is not waiting.
std::shared_ptr<ApprovalChan> findApproval(const std::string& did);

// Removes the entry that refers to this very record (swap with the last).
// The caller holds `mutex`.
void removeDevice(const DeviceRef& device);

// Lists the queue; while devices wait it holds a wake-up at once, so that a
// feed opened then is sent the current list.
void subscribeDiscovery(const std::shared_ptr<DiscoveryChan>& queue);
void unsubscribeDiscovery(const std::shared_ptr<DiscoveryChan>& queue);
// A copy of the waiting list, in list order.
std::vector<DeviceRef> copyWaiting();

// Sends every open /discover feed close 1001 and ends it; a feed still in
// its handshake ends right after it. Safe from any thread; returns at once.
void closeDiscoveryFeeds();

// Makes the registry empty (start-up step 1, and tests).
void resetRegistry();
// Sizes of the waiting list, the approval map and the feed list.
struct RegistrySizes {
  std::size_t waiting, approvals, feeds;
};
RegistrySizes registrySizes();

}  // namespace router
