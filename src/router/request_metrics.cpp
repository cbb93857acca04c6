#include "router/request_metrics.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "metrics/metrics.hpp"
#include "web/http/routes.hpp"

namespace router {

web::Observer countRequests(const web::RouteTable& table) {
  struct Ids {
    metrics::RouteId files;
    metrics::RouteId unmatched;
    std::vector<metrics::RouteId> byRoute;  // in the table's order
  } ids{metrics::route("static"), metrics::route("unmatched"), {}};
  for (std::size_t i = 0; i < table.size(); ++i) {
    ids.byRoute.push_back(metrics::route(table.label(i)));
  }
  return [&table, ids = std::move(ids)](const web::Request& request, const web::Served& served) {
    metrics::RouteId route = ids.files;
    if (served.reachedLast) {
      const std::size_t at = table.find(request.path());
      route = at == web::RouteTable::npos ? ids.unmatched : ids.byRoute[at];
    }
    metrics::request(route, served.status,
                     std::chrono::duration_cast<std::chrono::nanoseconds>(served.took));
  };
}

}  // namespace router
