/*
 * Drives the process-wide metrics through their recording calls and reads the results back from
 * the rendered text page, as a scraper would. The small helpers build a series name with its
 * labels and look its value up on a page. Counters live on from test to test in the same process,
 * so tests either use a route of their own or compare a page made before with one made after.
 * Threads, histogram buckets, the limit on status labels and the figures about the process itself
 * are covered too.
 */
#include "metrics/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The value of one series on the page (its name and labels exactly as
// written), nothing when the page lacks it.
std::optional<double> sample(const std::string& page, const std::string& series) {
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    // The space after the name must match too, so a series that merely begins with the wanted text
    // is passed over: "x_total" does not find the line "x_total{a=\"b\"} 1". The size check comes
    // first so that the index stays inside the line.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  return std::nullopt;
}

// Renders a fresh page at each call. A missing series gives -1, which no count can equal, so it
// cannot pass for a zero.
double value(const std::string& series) { return sample(render(), series).value_or(-1); }

// Labels are matched as plain text, so their order here has to be the page's: route, then status.
std::string requests(const std::string& route, const std::string& status) {
  return "yardmaster_http_requests_total{route=\"" + route + "\",status=\"" + status + "\"}";
}

// An empty le leaves that label out, as the "count" and "sum" series need; "bucket" series carry
// it.
std::string duration(const std::string& part, const std::string& route,
                     const std::string& le = {}) {
  std::string s = "yardmaster_http_request_duration_seconds_" + part + "{route=\"" + route + "\"";
  if (!le.empty()) s += ",le=\"" + le + "\"";
  return s + "}";
}

TEST(Metrics, EveryFamilyHasItsHelpAndType) {
  const std::string page = render();
  // Each entry is the family's name, a space and its type, the very text that follows "# TYPE " on
  // the page; the part before the space is used again for the HELP line.
  for (const char* family :
       {"yardmaster_http_requests_total counter",
        "yardmaster_http_request_duration_seconds histogram", "yardmaster_feeds_open gauge",
        "yardmaster_devices_waiting gauge", "yardmaster_announcements_total counter",
        "yardmaster_forwards_total counter", "yardmaster_store_statements_total counter",
        "yardmaster_store_statement_failures_total counter",
        "yardmaster_store_busy_waits_total counter", "yardmaster_docker_runs_total counter",
        "process_resident_memory_bytes gauge", "process_open_fds gauge",
        "process_cpu_seconds_total counter", "process_start_time_seconds gauge"}) {
    const std::string name = std::string(family).substr(0, std::string(family).find(' '));
    // The newlines on both sides make the match cover a whole line, so a longer type or text in
    // mid-line would not do.
    EXPECT_THAT(page, HasSubstr("\n# TYPE " + std::string(family) + "\n")) << family;
    EXPECT_THAT(page, HasSubstr("# HELP " + name + " ")) << family;
  }
  // Outcomes show from the start, at zero.
  EXPECT_TRUE(sample(page, "yardmaster_docker_runs_total{outcome=\"not_started\"}"));
  EXPECT_TRUE(sample(page, "yardmaster_forwards_total{outcome=\"caller_left\"}"));
}

TEST(Metrics, RoutePatternsAreRegisteredOnce) {
  const RouteId a = route("/once");
  EXPECT_EQ(route("/once"), a);
  EXPECT_NE(route("/twice"), a);
}

// Threads count into shards of their own; the page sums them, also after
// the threads have ended and their shards went to new threads.
TEST(Metrics, RequestsFromManyThreadsAreSummed) {
  const RouteId id = route("/threads");
  // Each wave makes 8 * 5000 = 40000 requests, half with 200 and half with 404, as the thread
  // number is even or odd. Two waves give 40000 for each status and 80000 in all, and at 1us
  // apiece a duration sum of 0.08 seconds.
  constexpr int kThreads = 8, kEach = 5000;
  for (int wave = 0; wave < 2; ++wave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([id, t] {
        for (int i = 0; i < kEach; ++i) request(id, t % 2 == 0 ? 200 : 404, 1us);
      });
    }
    // Pages made meanwhile never show more than was counted.
    for (int i = 0; i < 20; ++i) {
      const std::string page = render();
      // The bound is the total of both waves, so it holds in either one however far the threads
      // have come.
      EXPECT_LE(sample(page, duration("count", "/threads")).value_or(0), 2.0 * kThreads * kEach);
    }
    // Joining ends the wave's threads before the next wave starts new ones, and makes the exact
    // sums below valid. A std::thread destroyed while still joinable would terminate the program.
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(value(requests("/threads", "200")), kThreads * kEach);
  EXPECT_EQ(value(requests("/threads", "404")), kThreads * kEach);
  EXPECT_EQ(value(duration("count", "/threads")), 2 * kThreads * kEach);
  EXPECT_NEAR(value(duration("sum", "/threads")), 2 * kThreads * kEach * 1e-6, 1e-9);
}

TEST(Metrics, DurationsFallInTheirBuckets) {
  const RouteId id = route("/buckets");
  request(id, 200, 100us);  // on the first bound: in it
  request(id, 200, 101us);  // just above
  request(id, 200, 3s);     // an announcement's window
  request(id, 200, 11s);    // a feed: above every bound
  request(id, 200, -1ns);   // a clock that went back counts as no time
  const std::string page = render();
  // Buckets are cumulative: each counts the requests at or below its bound. The 100us and -1ns
  // requests make 2 at 0.0001, 101us makes 3 at 0.00025, 3s makes 4 at 5, and 11s shows up in +Inf
  // alone, for 5.
  const std::vector<std::pair<std::string, double>> cumulative = {
      {"0.0001", 2}, {"0.00025", 3}, {"2.5", 3}, {"5", 4}, {"10", 4}, {"+Inf", 5}};
  for (const auto& [le, count] : cumulative) {
    EXPECT_EQ(sample(page, duration("bucket", "/buckets", le)), count) << le;
  }
  EXPECT_EQ(sample(page, duration("count", "/buckets")), 5);
  // 0.0001 + 0.000101 + 3 + 11 = 14.000201; the negative duration adds nothing.
  EXPECT_NEAR(*sample(page, duration("sum", "/buckets")), 14.000201, 1e-9);
  // A route without requests has its histogram at zero and no counts.
  route("/idle");
  // Zero here means the series is on the page, since value() would give -1 for a missing one.
  EXPECT_EQ(value(duration("count", "/idle")), 0);
  EXPECT_THAT(render(), ::testing::Not(HasSubstr("route=\"/idle\",status=")));
}

// Statuses get slots as they occur; when they run out the rest share
// "other", so a flood of odd statuses cannot grow the page without bound.
TEST(Metrics, StatusesBeyondTheSlotsShareOther) {
  const RouteId id = route("/statuses");
  // One request for each of 100 different statuses, more than there are slots; with the odd one
  // below that makes 101 requests.
  for (int status = 100; status < 200; ++status) request(id, status, 1us);
  request(id, 1000, 1us);  // not a status at all
  const std::string page = render();
  double total = 0;
  int series = 0;
  for (int status = 100; status < 200; ++status) {
    // A status without a slot has no series of its own, so it is skipped here and its request must
    // turn up under "other".
    if (auto v = sample(page, requests("/statuses", std::to_string(status)))) {
      total += *v;
      ++series;
    }
  }
  const double other = sample(page, requests("/statuses", "other")).value_or(0);
  // More than 1, because the 1000 alone would account for one: some of the statuses from 100 to
  // 199 must have landed here as well.
  EXPECT_GT(other, 1);
  EXPECT_LT(series, 48);
  // No request is lost or counted twice when the slots run out.
  EXPECT_EQ(total + other, 101);
  // The first status to occur got a slot.
  EXPECT_TRUE(sample(page, requests("/statuses", "100")));
}

TEST(Metrics, EventsAreCountedByOutcome) {
  // Other tests in the process may have counted already, so the counters are judged by their
  // growth between two pages and not by their values.
  const std::string before = render();
  announced(Announcement::Approved);
  announced(Announcement::NotApproved);
  announced(Announcement::NotApproved);
  forwarded(Forward::CallerLeft);
  dockerRan(DockerRun::NotStarted);
  statementRan(false);
  statementRan(true);
  busyWaited();
  setDevicesWaiting(3);
  const std::string after = render();
  auto grew = [&](const std::string& series) {
    return sample(after, series).value_or(-1) - sample(before, series).value_or(-1);
  };
  EXPECT_EQ(grew("yardmaster_announcements_total{outcome=\"approved\"}"), 1);
  EXPECT_EQ(grew("yardmaster_announcements_total{outcome=\"not_approved\"}"), 2);
  EXPECT_EQ(grew("yardmaster_announcements_total{outcome=\"failed\"}"), 0);
  EXPECT_EQ(grew("yardmaster_forwards_total{outcome=\"caller_left\"}"), 1);
  EXPECT_EQ(grew("yardmaster_docker_runs_total{outcome=\"not_started\"}"), 1);
  // Both statementRan calls count as statements, and one of the two as a failure.
  EXPECT_EQ(grew("yardmaster_store_statements_total"), 2);
  EXPECT_EQ(grew("yardmaster_store_statement_failures_total"), 1);
  EXPECT_EQ(grew("yardmaster_store_busy_waits_total"), 1);
  // A gauge is set and not added to, so its value is compared directly.
  EXPECT_EQ(sample(after, "yardmaster_devices_waiting"), 3);
}

TEST(Metrics, OpenFeedCountsForItsLifetime) {
  const std::string series = "yardmaster_feeds_open{kind=\"discovery\"}";
  const double before = value(series);
  {
    OpenFeed a(Feed::Discovery);
    OpenFeed b(Feed::Discovery);
    // A feed of another kind must leave the discovery gauge alone, hence 2 more and not 3. All
    // three objects end at the closing brace, which brings the gauge back to where it was.
    OpenFeed other(Feed::Notification);
    EXPECT_EQ(value(series), before + 2);
  }
  EXPECT_EQ(value(series), before);
}

TEST(Metrics, ProcessFiguresAreThisProcesssOwn) {
  const std::string page = render();
  // At least a mebibyte of resident memory, a floor that a running test program clears easily.
  EXPECT_GT(sample(page, "process_resident_memory_bytes").value_or(0), 1 << 20);
  EXPECT_GT(sample(page, "process_cpu_seconds_total").value_or(-1), 0);
  const double start = sample(page, "process_start_time_seconds").value_or(0);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The start must lie in the past, with a second's slack for rounding, and within the last hour,
  // which rules out a figure such as the machine's boot time on a host that has been up longer.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);
  // Three more descriptors, three more on the page.
  const double fds = sample(page, "process_open_fds").value_or(0);
  // pipe() opens two descriptors and dup() a third. They stay open until the page has been
  // rendered anew, or the count would not include them.
  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  const int third = ::dup(pipes[0]);
  EXPECT_EQ(value("process_open_fds"), fds + 3);
  ::close(pipes[0]);
  ::close(pipes[1]);
  ::close(third);
}

}  // namespace
}  // namespace metrics
