/*
 * Couples a blocking request to a future, so that a Failure thrown on the worker thread reaches
 * the test when it collects the outcome.
 */
#include "announce.hpp"

#include <regex>

namespace e2e {

std::future<Announcement> announce(std::string body) {
  return std::async(std::launch::async, [body = std::move(body)] {
    auto start = Clock::now();
    auto reply = Http(kPort, std::chrono::seconds(10)).request("POST", "/devices", {}, body);
    return Announcement{std::move(reply), Clock::now() - start};
  });
}

Announcement outcome(std::future<Announcement>& f) {
  // Longer than the client's 10 s, so a stalled request normally surfaces as the client's own
  // Failure through get().
  if (f.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
    throw Failure("announcement never ended");
  }
  return f.get();
}

std::vector<std::string> didsOf(const std::string& list) {
  static const std::regex did("\"did\":\"([^\"]*)\"");
  std::vector<std::string> out;
  for (std::sregex_iterator it(list.begin(), list.end(), did), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

}  // namespace e2e
