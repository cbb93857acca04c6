#include "router/request_metrics.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "metrics/metrics.hpp"
#include "web/http/routes.hpp"
#include "web/http/taken_connection.hpp"

namespace router {

namespace {

// Passes everything through and notes the status that goes out: the first
// valid one set, or 200 once body bytes are written without one (the
// server's own rule).
class MeteredResponse final : public web::Response {
 public:
  explicit MeteredResponse(web::Response& inner) : inner_(inner) {}

  // What the connection was answered with; `failed`: a failure ended the
  // handler (the recovery layer answers 500 unless a status went out).
  int sentStatus(bool failed) const {
    if (status_ != 0) return status_;
    return failed ? 500 : 200;
  }

  web::Headers& headers() override { return inner_.headers(); }
  void setStatus(int status) override {
    if (status_ == 0 && !takenOver_ && status >= 100 && status <= 999) status_ = status;
    inner_.setStatus(status);
  }
  boost::asio::awaitable<base::Error> write(std::string_view bytes) override {
    if (status_ == 0 && !takenOver_) status_ = 200;
    return inner_.write(bytes);
  }
  boost::asio::awaitable<base::Error> flush() override {
    if (status_ == 0 && !takenOver_) status_ = 200;
    return inner_.flush();
  }
  std::pair<std::unique_ptr<web::TakenConnection>, base::Error> takeOver() override {
    auto result = inner_.takeOver();
    if (!result.second) {
      takenOver_ = true;
      if (status_ == 0) status_ = 101;  // the handshake's answer, written on the raw connection
    }
    return result;
  }

 private:
  web::Response& inner_;
  int status_ = 0;
  bool takenOver_ = false;
};

using Clock = std::chrono::steady_clock;

struct RouteIds {
  metrics::RouteId unmatched;
  std::vector<metrics::RouteId> byRoute;  // in the table's order
};

boost::asio::awaitable<void> countedRoutes(const web::RouteTable& table, const RouteIds& ids,
                                           const web::Handler& routes, web::Request& request,
                                           web::Response& response) {
  const std::size_t at = table.find(request.path());
  const metrics::RouteId route = at == web::RouteTable::npos ? ids.unmatched : ids.byRoute[at];
  MeteredResponse metered(response);
  const Clock::time_point start = Clock::now();
  std::exception_ptr failure;
  try {
    co_await routes(request, metered);
  } catch (...) {
    // Counted here, answered by the recovery layer.
    failure = std::current_exception();
  }
  metrics::request(route, metered.sentStatus(failure != nullptr), Clock::now() - start);
  if (failure) std::rethrow_exception(failure);
}

// Requests the files pass on are the table's to count.
boost::asio::awaitable<void> countedStatic(const web::Stage& files, metrics::RouteId route,
                                           web::Request& request, web::Response& response,
                                           const web::Next& next) {
  MeteredResponse metered(response);
  bool passedOn = false;
  const web::Next onward = [&passedOn, &next] {
    passedOn = true;
    return next();
  };
  const Clock::time_point start = Clock::now();
  std::exception_ptr failure;
  try {
    co_await files(request, metered, onward);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!passedOn) {
    metrics::request(route, metered.sentStatus(failure != nullptr), Clock::now() - start);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

web::Stage countStatic(web::Stage files) {
  const metrics::RouteId route = metrics::route("static");
  return [files = std::move(files), route](web::Request& request, web::Response& response,
                                           const web::Next& next) {
    return countedStatic(files, route, request, response, next);
  };
}

web::Handler countRoutes(const web::RouteTable& table, web::Handler routes) {
  RouteIds ids{metrics::route("unmatched"), {}};
  for (std::size_t i = 0; i < table.size(); ++i) {
    ids.byRoute.push_back(metrics::route(table.label(i)));
  }
  return [&table, ids = std::move(ids), routes = std::move(routes)](web::Request& request,
                                                                    web::Response& response) {
    return countedRoutes(table, ids, routes, request, response);
  };
}

}  // namespace router
