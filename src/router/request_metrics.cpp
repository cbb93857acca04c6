/*
 * Builds the observer that counts and times answered requests under their route's metric.
 * countRequests obtains the metric identifiers once up front, so a request needs only the index of
 * its route, and routeOf shortens that lookup by remembering one path per thread.
 */
#include "router/request_metrics.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metrics.hpp"
#include "web/http/routes.hpp"

namespace router {

namespace {

// Starts at 1, so that the 0 in a fresh Last matches no observer.
std::atomic<std::uint64_t> nextObserver{1};

// The route of `path` in the table of observer `id`; each thread remembers
// its last path's, as clients tend to ask for the same path again.
std::size_t routeOf(std::uint64_t id, const web::RouteTable& table, std::string_view path) {
  struct Last {
    std::uint64_t id = 0;
    std::string path;
    std::size_t at = web::RouteTable::npos;
  };
  thread_local Last last;
  if (last.id != id || last.path != path) {
    // Longer paths are looked up each time and leave the remembered one in place, which bounds
    // what a thread keeps.
    if (path.size() > 256) return table.find(path);
    last.id = id;
    last.path.assign(path);
    last.at = table.find(path);
  }
  return last.at;
}

}  // namespace

web::Observer countRequests(const web::RouteTable& table) {
  struct Ids {
    metrics::RouteId files;
    metrics::RouteId unmatched;
    std::vector<metrics::RouteId> byRoute;  // in the table's order
  } ids{metrics::route("static"), metrics::route("unmatched"), {}};
  // Entry i must belong to the table's route i, as byRoute is indexed with what find returns; a
  // route added to the table later would have no entry.
  for (std::size_t i = 0; i < table.size(); ++i) {
    ids.byRoute.push_back(metrics::route(table.label(i)));
  }
  const std::uint64_t id = nextObserver.fetch_add(1, std::memory_order_relaxed);
  return
      [&table, id, ids = std::move(ids)](const web::Request& request, const web::Served& served) {
        metrics::RouteId route = ids.files;
        if (served.reachedLast) {
          const std::size_t at = routeOf(id, table, request.path());
          route = at == web::RouteTable::npos ? ids.unmatched : ids.byRoute[at];
        }
        metrics::request(route, served.status,
                         std::chrono::duration_cast<std::chrono::nanoseconds>(served.took));
      };
}

}  // namespace router
