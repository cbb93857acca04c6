// The request figures. Every thread counts into a shard of its own (written
// by that thread alone, so a count is a plain load and store, and no cache
// line moves between cores); the page sums the shards. A thread that ends
// hands its shard, counts and all, to the next thread that starts counting.

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "metrics/families.hpp"
#include "metrics/metrics.hpp"

namespace metrics {

namespace {

constexpr int kMinStatus = 100;
constexpr int kMaxStatus = 999;
// Statuses get slots in the order they first occur; past the last slot but
// one, they share the last under the label "other".
constexpr std::size_t kStatusSlots = 48;
constexpr std::size_t kOtherSlot = kStatusSlots - 1;

// Upper bounds of the duration buckets, in nanoseconds: most answers take
// well under a millisecond, an announcement up to its 3 s window.
constexpr std::array<std::int64_t, 16> kBoundsNs = {
    100'000,       250'000,       500'000,       1'000'000,     2'500'000,   5'000'000,
    10'000'000,    25'000'000,    50'000'000,    100'000'000,   250'000'000, 500'000'000,
    1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};

using Cell = std::atomic<std::uint64_t>;

// Only the owning thread writes a cell: no read-modify-write is needed.
void bump(Cell& cell, std::uint64_t by = 1) {
  cell.store(cell.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

struct RouteCells {
  std::array<Cell, kStatusSlots> statuses{};
  std::array<Cell, kBoundsNs.size() + 1> buckets{};  // the last: above every bound
  Cell sumNs{};
};

struct Shard {
  std::array<RouteCells, kMaxRoutes> routes{};
};

struct Table {
  std::mutex mutex;
  // Under `mutex`:
  std::vector<std::string> patterns;  // by RouteId
  std::array<int, kStatusSlots> statusOfSlot{};
  std::size_t slotsUsed = 0;
  std::vector<std::unique_ptr<Shard>> shards;
  std::vector<Shard*> spare;
  // Slot + 1 of each status, 0 until it first occurs; read without the lock.
  std::array<std::atomic<std::uint8_t>, kMaxStatus - kMinStatus + 1> slotOf{};
};

// Never destroyed: threads may still count while the process exits.
Table& table() {
  static Table* const t = new Table;
  return *t;
}

thread_local Shard* tlsShard = nullptr;

// Gives the thread's shard back when the thread ends.
struct ShardReturn {
  ~ShardReturn() {
    if (tlsShard == nullptr) return;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.spare.push_back(tlsShard);
    tlsShard = nullptr;
  }
};

Shard& newShard() {
  thread_local ShardReturn giveBack;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (!t.spare.empty()) {
    tlsShard = t.spare.back();
    t.spare.pop_back();
  } else {
    t.shards.push_back(std::make_unique<Shard>());
    tlsShard = t.shards.back().get();
  }
  return *tlsShard;
}

Shard& localShard() {
  Shard* s = tlsShard;
  return s != nullptr ? *s : newShard();
}

std::size_t newSlot(int status) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  auto& entry = t.slotOf[static_cast<std::size_t>(status - kMinStatus)];
  if (std::uint8_t known = entry.load(std::memory_order_relaxed); known != 0) return known - 1u;
  std::size_t slot = kOtherSlot;
  if (t.slotsUsed < kOtherSlot) {
    slot = t.slotsUsed++;
    t.statusOfSlot[slot] = status;
  }
  entry.store(static_cast<std::uint8_t>(slot + 1), std::memory_order_relaxed);
  return slot;
}

std::size_t slotOf(int status) {
  if (status < kMinStatus || status > kMaxStatus) return kOtherSlot;
  const std::uint8_t known =
      table().slotOf[static_cast<std::size_t>(status - kMinStatus)].load(std::memory_order_relaxed);
  return known != 0 ? known - 1u : newSlot(status);
}

std::size_t bucketOf(std::int64_t ns) {
  std::size_t i = 0;
  while (i < kBoundsNs.size() && ns > kBoundsNs[i]) ++i;
  return i;
}

prometheus::ClientMetric::Label routeLabel(const std::string& pattern) {
  return {"route", pattern};
}

}  // namespace

RouteId route(std::string_view pattern) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  for (std::size_t i = 0; i < t.patterns.size(); ++i) {
    if (t.patterns[i] == pattern) return static_cast<RouteId>(i);
  }
  if (t.patterns.size() == kMaxRoutes) throw std::length_error("too many route patterns");
  t.patterns.emplace_back(pattern);
  return static_cast<RouteId>(t.patterns.size() - 1);
}

void request(RouteId route, int status, std::chrono::nanoseconds elapsed) {
  if (route >= kMaxRoutes) return;
  const std::int64_t ns = elapsed.count() > 0 ? elapsed.count() : 0;
  RouteCells& cells = localShard().routes[route];
  bump(cells.statuses[slotOf(status)]);
  bump(cells.buckets[bucketOf(ns)]);
  bump(cells.sumNs, static_cast<std::uint64_t>(ns));
}

void appendRequestFamilies(std::vector<prometheus::MetricFamily>& out) {
  prometheus::MetricFamily requests{
      "yardmaster_http_requests_total",
      "HTTP requests answered, by route pattern and status. Files answered by the static "
      "layer count as route \"static\"; requests whose path no route names (404, the "
      "redirect to the clean path) as \"unmatched\".",
      prometheus::MetricType::Counter,
      {}};
  prometheus::MetricFamily durations{
      "yardmaster_http_request_duration_seconds",
      "Time an answer took, from the request's head to the end of its answer, by route "
      "pattern; a feed's request lasts as long as the feed.",
      prometheus::MetricType::Histogram,
      {}};

  Table& t = table();
  std::lock_guard lock(t.mutex);
  for (std::size_t r = 0; r < t.patterns.size(); ++r) {
    std::array<std::uint64_t, kStatusSlots> statuses{};
    std::array<std::uint64_t, kBoundsNs.size() + 1> buckets{};
    std::uint64_t sumNs = 0;
    for (const auto& shard : t.shards) {
      const RouteCells& cells = shard->routes[r];
      for (std::size_t s = 0; s < kStatusSlots; ++s) {
        statuses[s] += cells.statuses[s].load(std::memory_order_relaxed);
      }
      for (std::size_t b = 0; b < buckets.size(); ++b) {
        buckets[b] += cells.buckets[b].load(std::memory_order_relaxed);
      }
      sumNs += cells.sumNs.load(std::memory_order_relaxed);
    }

    for (std::size_t s = 0; s < kStatusSlots; ++s) {
      if (statuses[s] == 0) continue;
      prometheus::ClientMetric m;
      const std::string status = s == kOtherSlot ? "other" : std::to_string(t.statusOfSlot[s]);
      m.label = {routeLabel(t.patterns[r]), {"status", status}};
      m.counter.value = static_cast<double>(statuses[s]);
      requests.metric.push_back(std::move(m));
    }

    prometheus::ClientMetric h;
    h.label = {routeLabel(t.patterns[r])};
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < buckets.size(); ++b) {
      cumulative += buckets[b];
      const double bound = b < kBoundsNs.size() ? static_cast<double>(kBoundsNs[b]) / 1e9
                                                : std::numeric_limits<double>::infinity();
      h.histogram.bucket.push_back({cumulative, bound});
    }
    h.histogram.sample_count = cumulative;
    h.histogram.sample_sum = static_cast<double>(sumNs) / 1e9;
    durations.metric.push_back(std::move(h));
  }
  out.push_back(std::move(requests));
  out.push_back(std::move(durations));
}

}  // namespace metrics
