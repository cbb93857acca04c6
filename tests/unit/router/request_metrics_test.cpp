#include "router/request_metrics.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "../web/fakes.hpp"
#include "metrics/metrics.hpp"
#include "web/http/routes.hpp"
#include "web/http/taken_connection.hpp"
#include "web/middleware/chain.hpp"

namespace router {
namespace {

using web::Match;
using web::Request;
using web::Response;
using web::testing::FakeRequest;
using web::testing::FakeResponse;
using web::testing::runTask;
using Task = boost::asio::awaitable<void>;

// The series text ends with the blank before the number, so a line that starts with it is the
// right one and strtod begins at the value. A series not yet rendered reads as 0, which lets the
// first request be checked as 0 to 1.
double count(const std::string& route, const std::string& status) {
  const std::string series =
      "yardmaster_http_requests_total{route=\"" + route + "\",status=\"" + status + "\"} ";
  std::istringstream lines(metrics::render());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(series, 0) == 0) return std::strtod(line.c_str() + series.size(), nullptr);
  }
  return 0;
}

// The server's arrangement in small: the chain with a static files' stage
// and the table behind it.
class RequestMetrics : public ::testing::Test {
 protected:
  RequestMetrics() {
    table_.add("/created", Match::Exact, {"POST"}, [](Request&, Response& w) -> Task {
      w.setStatus(201);
      w.setStatus(202);  // superfluous: the first one went out
      co_return;
    });
    table_.add("/written", Match::Exact, {"GET"}, [](Request&, Response& w) -> Task {
      co_await w.write("body");
      w.setStatus(400);  // too late: 200 went out with the body
    });
    table_.add("/silent", Match::Exact, {"GET"}, [](Request&, Response&) -> Task { co_return; });
    table_.add("/fails", Match::Exact, {"GET"}, [](Request&, Response&) -> Task {
      throw std::runtime_error("boom");
      // Never reached, but it makes the lambda a coroutine, so the exception rises when the task
      // is awaited and not when the handler is called.
      co_return;
    });
    // The status set before the throw stands, so this counts as 204 where "/fails" counts as 500.
    table_.add("/fails-late", Match::Exact, {"GET"}, [](Request&, Response& w) -> Task {
      w.setStatus(204);
      throw std::runtime_error("boom");
      co_return;
    });
    table_.add("/feed", Match::Exact, {"GET"}, [](Request&, Response& w) -> Task {
      (void)w.takeOver();
      w.setStatus(400);  // after the take-over: never reaches the client
      co_return;
    });
    // The last argument is the label: "/items/a/b" counts under "/items/{id}", which keeps ids out
    // of the metrics.
    table_.add(
        "/items/", Match::Prefix, {}, [](Request&, Response&) -> Task { co_return; },
        "/items/{id}");
    // The static files' stand-in answers GET /file itself.
    web::Stage files = [](Request& r, Response& w, const web::Next& next) -> Task {
      // Answers without calling next(), so the table never sees GET /file. It is still counted, as
      // "static", so the counting must wrap this stage.
      if (r.method() == "GET" && r.path() == "/file") {
        co_await w.write("file");
        co_return;
      }
      co_await next();
    };
    chain_ = web::middlewareChain(table_.handler(), std::move(files), countRequests(table_));
  }

  void serve(const std::string& method, const std::string& target) {
    FakeRequest request(method, target);
    FakeResponse response;
    // Hands back no connection and no error, enough for the "/feed" handler, which discards the
    // result.
    response.onTakeOver = [] {
      return std::pair<std::unique_ptr<web::TakenConnection>, base::Error>{};
    };
    runTask(chain_(request, response));
  }

  web::RouteTable table_;
  web::Handler chain_;
};

TEST_F(RequestMetrics, EachRequestCountsOnceUnderItsPatternAndTheStatusSent) {
  // A known path with a wrong method keeps its route and counts as 405, but the redirect of
  // "//silent" counts as "unmatched".
  const struct {
    const char* method;
    const char* target;
    const char* route;
    const char* status;
  } cases[] = {
      {"POST", "/created", "/created", "201"},
      {"GET", "/written", "/written", "200"},
      {"GET", "/silent", "/silent", "200"},
      {"GET", "/fails", "/fails", "500"},
      {"GET", "/fails-late", "/fails-late", "204"},
      {"GET", "/feed", "/feed", "101"},
      {"GET", "/items/a/b?x=1", "/items/{id}", "200"},
      {"DELETE", "/created", "/created", "405"},
      {"GET", "/file", "static", "200"},
      {"POST", "/file", "unmatched", "404"},
      {"GET", "/nothing", "unmatched", "404"},
      {"GET", "//silent", "unmatched", "301"},
  };
  for (const auto& c : cases) {
    const double before = count(c.route, c.status);
    serve(c.method, c.target);
    EXPECT_EQ(count(c.route, c.status), before + 1) << c.method << " " << c.target;
  }
  // Raw paths never become labels.
  EXPECT_EQ(metrics::render().find("/items/a"), std::string::npos);
}

}  // namespace
}  // namespace router
