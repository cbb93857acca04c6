#pragma once

// The notification hub: one queue per open /noti feed, and the broadcast of a
// message to all of them.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace router {

struct Notification {
  std::string Msg;  // JSON key "Msg"
};

class NotiChan;  // a notification queue of capacity 1

// Puts the notification into every subscribed queue. Queues with room take
// it at once; full ones are waited for at most one second in all, after
// which the message is dropped for the feeds still full (a stalled reader
// must not hold up the sender's request).
boost::asio::awaitable<void> sendNotification(std::shared_ptr<const Notification> noti);
boost::asio::awaitable<void> sendNotification(std::string_view msg);

// Removes a queue from the hub (swap with the last); unknown queues change nothing.
void removeNotification(const std::shared_ptr<NotiChan>& queue);

// The number of subscribed queues (for tests and diagnostics).
std::size_t notificationCount();

}  // namespace router
