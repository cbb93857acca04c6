#pragma once

// A controller's announcement run beside the test (it waits for its
// window), and the device identifiers of a listing.

#include <future>
#include <string>
#include <vector>

#include "common.hpp"
#include "http.hpp"

namespace e2e {

struct Announcement {
  Response reply;
  Clock::duration took{};
};

// POST /devices with `body` on a thread of its own.
std::future<Announcement> announce(std::string body);

// The announcement's outcome; the client's own timeout bounds the wait.
Announcement outcome(std::future<Announcement>& f);

// The device identifiers of a list, in list order.
std::vector<std::string> didsOf(const std::string& list);

}  // namespace e2e
