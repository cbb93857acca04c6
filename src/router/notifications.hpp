#pragma once

// The notification hub: the open /noti feeds, kept per I/O thread, and the
// broadcast of a message to all of them.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace router {

struct Notification {
  std::string Msg;  // JSON key "Msg"
};

class NotiChan;  // one feed's notification queue of capacity 1, and the feed

// Puts the notification into every subscribed queue. The message is framed
// once and each I/O thread is woken once to put it into the queues of its
// own feeds and write it to them. Queues with room take it at once; full
// ones are waited for at most one second in all, after which the message is
// dropped for the feeds still full (a stalled reader must not hold up the
// sender's request).
boost::asio::awaitable<void> sendNotification(std::shared_ptr<const Notification> noti);
boost::asio::awaitable<void> sendNotification(std::string_view msg);

// Removes a queue from the hub (swap with the last of its thread's list);
// unknown queues change nothing. On the queue's own I/O thread.
void removeNotification(const std::shared_ptr<NotiChan>& queue);

// The number of subscribed queues (for tests and diagnostics).
std::size_t notificationCount();

// Sends every open /noti feed close 1001 and ends it; a feed still in its
// handshake ends right after it. Safe from any thread; returns at once.
void closeNotificationFeeds();

}  // namespace router
