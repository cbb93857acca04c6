// The event figures, in a prometheus-cpp registry: counters and gauges that
// are changed where the events happen (each change is one atomic update),
// and the page that serialises them with the families made at render time.

#include "metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "metrics/families.hpp"

namespace metrics {

namespace {

// The length is part of the type, so the arrays in Figures must be exactly as long as these lists
// or the assignment from series() does not compile.
template <std::size_t N>
using Labels = std::array<const char*, N>;

// The values stand in the order of the enumerators in metrics.hpp, because at() uses an enumerator
// as the index: Forward::CallerLeft is 3, and kForwardOutcomes[3] is "caller_left". Reordering one
// side alone still compiles but counts events under the wrong label.
constexpr Labels<2> kFeedKinds = {"notification", "discovery"};
constexpr Labels<3> kAnnouncementOutcomes = {"approved", "not_approved", "failed"};
constexpr Labels<4> kForwardOutcomes = {"answered", "failed", "unknown_service", "caller_left"};
constexpr Labels<3> kDockerOutcomes = {"ok", "failed", "not_started"};

// One series per label value, made up front so that every series shows
// from the first page on, at zero.
template <class Metric, std::size_t N>
std::array<Metric*, N> series(prometheus::Family<Metric>& family, const char* label,
                              const Labels<N>& values) {
  std::array<Metric*, N> out{};
  // Add() returns a reference to a metric the family owns, so its address can be kept and counted
  // on later without looking up the label again.
  for (std::size_t i = 0; i < N; ++i) out[i] = &family.Add({{label, values[i]}});
  return out;
}

// The registry owns every family and metric; the pointers only borrow them and stay good while
// nothing is removed from it.
struct Figures {
  prometheus::Registry registry;
  std::array<prometheus::Gauge*, 2> feeds;
  prometheus::Gauge* devicesWaiting;
  std::array<prometheus::Counter*, 3> announcements;
  std::array<prometheus::Counter*, 4> forwards;
  prometheus::Counter* statements;
  prometheus::Counter* statementFailures;
  prometheus::Counter* busyWaits;
  std::array<prometheus::Counter*, 3> dockerRuns;

  // The pointers have no initial value and the counting functions follow them unchecked, so each
  // one must be set here.
  Figures() {
    using prometheus::BuildCounter;
    using prometheus::BuildGauge;
    feeds = series(BuildGauge()
                       .Name("yardmaster_feeds_open")
                       .Help("WebSocket feeds open now, by kind (/noti: notification, "
                             "/discover: discovery).")
                       .Register(registry),
                   "kind", kFeedKinds);
    // A family without labels still needs one Add({}), which makes its single series; the family
    // alone has nothing to count on.
    devicesWaiting = &BuildGauge()
                          .Name("yardmaster_devices_waiting")
                          .Help("Announced devices waiting for an operator's approval.")
                          .Register(registry)
                          .Add({});
    announcements = series(BuildCounter()
                               .Name("yardmaster_announcements_total")
                               .Help("Device announcements, by outcome: approved (stored), "
                                     "not_approved (the window ended or the operator said "
                                     "no), failed (approved, but the store refused it).")
                               .Register(registry),
                           "outcome", kAnnouncementOutcomes);
    forwards = series(BuildCounter()
                          .Name("yardmaster_forwards_total")
                          .Help("Requests forwarded to services, by outcome: answered, failed "
                                "(the service could not be reached or broke off), "
                                "unknown_service (no service with that SID), caller_left (the "
                                "caller went away first).")
                          .Register(registry),
                      "outcome", kForwardOutcomes);
    statements = &BuildCounter()
                      .Name("yardmaster_store_statements_total")
                      .Help("SQL statements the store ran.")
                      .Register(registry)
                      .Add({});
    statementFailures = &BuildCounter()
                             .Name("yardmaster_store_statement_failures_total")
                             .Help("SQL statements of the store that failed.")
                             .Register(registry)
                             .Add({});
    busyWaits = &BuildCounter()
                     .Name("yardmaster_store_busy_waits_total")
                     .Help("Times a statement found the database file locked and waited.")
                     .Register(registry)
                     .Add({});
    dockerRuns = series(BuildCounter()
                            .Name("yardmaster_docker_runs_total")
                            .Help("Runs of the docker tool, by outcome: ok (exit status 0), "
                                  "failed (another status or a signal), not_started.")
                            .Register(registry),
                        "outcome", kDockerOutcomes);
  }
};

// Never destroyed: pool threads may still count while the process exits.
Figures& figures() {
  // The first caller builds the figures, and threads that arrive meanwhile wait for it, as the
  // language guarantees for a local static.
  static Figures* const f = new Figures;
  return *f;
}

template <class E>
std::size_t at(E e) {
  // There is no range check: a new enumerator needs a label and a longer array in Figures before
  // it is first counted.
  return static_cast<std::size_t>(e);
}

}  // namespace

// The constructor and destructor use the same kept kind, and copying is deleted, so each increment
// is paired with one decrement: two notification feeds show 2, and 1 after one closes.
OpenFeed::OpenFeed(Feed kind) : kind_(kind) { figures().feeds[at(kind_)]->Increment(); }
OpenFeed::~OpenFeed() { figures().feeds[at(kind_)]->Decrement(); }

void announced(Announcement outcome) { figures().announcements[at(outcome)]->Increment(); }
void forwarded(Forward outcome) { figures().forwards[at(outcome)]->Increment(); }
void dockerRan(DockerRun outcome) { figures().dockerRuns[at(outcome)]->Increment(); }

// A failed statement counts in both figures, so failures are a part of the total: three calls, one
// of them failed, add 3 and 1.
void statementRan(bool failed) {
  Figures& f = figures();
  f.statements->Increment();
  if (failed) f.statementFailures->Increment();
}

void busyWaited() { figures().busyWaits->Increment(); }

// Replaces the value rather than adding to it, and the gauge keeps it until the next call, so a
// fresh count must be set before render() runs.
void setDevicesWaiting(std::size_t count) {
  figures().devicesWaiting->Set(static_cast<double>(count));
}

std::string render() {
  std::vector<prometheus::MetricFamily> families;
  appendRequestFamilies(families);
  // Collect() returns a snapshot by value, which lives until the loop ends, so its families can be
  // moved out without touching the registry.
  for (auto& family : figures().registry.Collect()) families.push_back(std::move(family));
  appendProcessFamilies(families);
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  // On an rvalue stream, str() hands over the buffer instead of copying the whole page.
  return std::move(out).str();
}

}  // namespace metrics
