/*
 * Drives a RouteTable through the fake request and response and checks which handler runs and what
 * the client would get. The fixture's handlers append their name to a shared list and also write
 * it as the body, so a test can compare both. A request goes through dispatch, which runs the
 * table's coroutine to its end and returns the response. The list grows across dispatches, so the
 * loops that use it clear it before each request. Two tests build a table of their own, because
 * they depend on the order in which its routes were added.
 */
#include "web/http/routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.hpp"

namespace web {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using testing::runTask;

// The server's table with numbered stand-ins: each records that it ran and
// writes its name.
class RouteTableTest : public ::testing::Test {
 protected:
  RouteTableTest() {
    add("/noti", Match::Exact, {"GET"}, "GetNotification");
    add("/controllers", Match::Exact, {"GET"}, "GetControllerList");
    add("/controllers", Match::Exact, {"POST"}, "PostController");
    add("/services", Match::Exact, {"GET"}, "GetServices");
    add("/services", Match::Exact, {"POST"}, "PostService");
    add("/services", Match::Exact, {"PUT"}, "PutServices");
    add("/devices", Match::Exact, {"POST"}, "PostDevice");
    add("/devices", Match::Exact, {"GET"}, "GetDevices");
    add("/devices", Match::Exact, {"PUT", "OPTIONS"}, "PutDevice");
    add("/discover", Match::Exact, {"GET"}, "GetDiscoveredDevices");
    // An empty method list accepts whatever method comes, so even BREW reaches this handler. The
    // prefix also matches "/services/" itself, but not "/services", which the exact routes above
    // answer.
    add("/services/", Match::Prefix, {}, "RouteRequestToService");
    // Segment wants exactly one non-empty segment after the prefix. "/devices/d1" matches, while
    // "/devices/" and "/devices/d1/x" match no route and end as 404, not 405.
    add("/devices/", Match::Segment, {"DELETE", "OPTIONS"}, "DeleteDevice");
    add("/controllers/", Match::Segment, {"DELETE", "OPTIONS"}, "DeleteController");
  }

  void add(std::string path, Match match, std::vector<std::string> methods, std::string name) {
    table.add(std::move(path), match, std::move(methods),
              [this, name](Request&, Response& response) -> boost::asio::awaitable<void> {
                // name and the fixture pointer live in the closure, not in the coroutine frame, so
                // the closure has to stay alive until the write below has finished.
                ran.push_back(name);
                co_await response.write(name);
              });
  }

  // Returns the response by value, so it outlives the request. An exception that leaves a handler
  // comes out of runTask and fails the test.
  FakeResponse dispatch(const std::string& method, const std::string& target) {
    FakeRequest request(method, target, {{"Host", "example.com"}});
    FakeResponse response;
    runTask(table.serve(request, response));
    return response;
  }

  RouteTable table;
  std::vector<std::string> ran;
};

struct DispatchCase {
  const char* method;
  const char* target;
  const char* handler;  // nullptr: no handler runs
  int status;
};

// A path that some route matches, but not with this method, gives 405; a path that no route
// matches gives 404. "GET /devices/d1" is a 405 because the segment route matches it and takes
// only DELETE and OPTIONS. "get /devices" is a 405 because methods are compared with their case,
// and "/Devices" is a 404 for the same reason.
TEST_F(RouteTableTest, SendsEachRequestToItsHandler) {
  const DispatchCase cases[] = {
      {"GET", "/noti", "GetNotification", 200},
      {"GET", "/controllers", "GetControllerList", 200},
      {"POST", "/controllers", "PostController", 200},
      {"GET", "/services", "GetServices", 200},
      {"POST", "/services", "PostService", 200},
      {"PUT", "/services", "PutServices", 200},
      {"POST", "/devices", "PostDevice", 200},
      {"GET", "/devices", "GetDevices", 200},
      {"PUT", "/devices", "PutDevice", 200},
      {"OPTIONS", "/devices", "PutDevice", 200},
      {"GET", "/discover", "GetDiscoveredDevices", 200},
      {"GET", "/services/", "RouteRequestToService", 200},
      {"PATCH", "/services/abc/xyz", "RouteRequestToService", 200},
      {"BREW", "/services/abc", "RouteRequestToService", 200},
      // Host and query play no part.
      {"GET", "/devices?controller=1", "GetDevices", 200},
      {"DELETE", "/devices", nullptr, 405},
      {"OPTIONS", "/controllers", nullptr, 405},
      {"HEAD", "/controllers", nullptr, 405},
      {"get", "/devices", nullptr, 405},
      {"PATCH", "/services", nullptr, 405},
      {"POST", "/noti", nullptr, 405},
      {"GET", "/nothing-here", nullptr, 404},
      {"GET", "/controllers/", nullptr, 404},
      {"GET", "/Devices", nullptr, 404},
      {"GET", "/devicesx", nullptr, 404},
      {"GET", "/servicesabc", nullptr, 404},
      // One segment below the collection, no more and no less.
      {"DELETE", "/devices/d1", "DeleteDevice", 200},
      {"OPTIONS", "/controllers/c1", "DeleteController", 200},
      {"GET", "/devices/d1", nullptr, 405},
      {"DELETE", "/devices/", nullptr, 404},
      {"DELETE", "/devices/d1/x", nullptr, 404},
      {"DELETE", "/controllers/c1/", nullptr, 404},
  };
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Without this the names from earlier rows would remain, and the comparison with a single name
    // would fail.
    ran.clear();
    FakeResponse response = dispatch(c.method, c.target);
    EXPECT_EQ(response.finalStatus(), c.status);
    if (c.handler != nullptr) {
      ASSERT_EQ(ran, std::vector<std::string>{c.handler});
      EXPECT_EQ(response.body, c.handler);
    } else {
      EXPECT_TRUE(ran.empty());
    }
  }
}

// sent() reads the copy of the headers made when the first write fixed the head, so a header set
// only after the body would fail here.
TEST_F(RouteTableTest, NotFoundIsPlainTextWithNosniff) {
  FakeResponse response = dispatch("GET", "/controllers/");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "404 page not found\n");
  EXPECT_EQ(response.sent("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.sent("X-Content-Type-Options"), "nosniff");
}

TEST_F(RouteTableTest, MethodNotAllowedHasNoBodyAndNoAllow) {
  for (const char* method : {"DELETE", "TRACE"}) {
    FakeResponse response = dispatch(method, "/devices");
    EXPECT_EQ(response.status, 405);
    EXPECT_EQ(response.body, "");
    // The count is checked as well as the body, because a write of zero bytes would leave the body
    // empty and yet fix the head.
    EXPECT_EQ(response.writes, 0);
    EXPECT_FALSE(response.headers().has("Allow"));
  }
}

// Location is the decoded path, cleaned and escaped again, with the query appended as it was sent.
// "/services/%2E%2E/x" decodes to "/services/../x" and cleans to "/x", while "%3F" stays escaped
// so that it does not start a query. The redirect comes before the route lookup: "/./controllers"
// is redirected for DELETE, a method that no route takes there.
TEST_F(RouteTableTest, UncleanPathsAreRedirectedWithoutRunningAHandler) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  } cases[] = {
      {"POST", "//devices", "/devices"},
      {"GET", "/services/abc/../def?x=1", "/services/def?x=1"},
      {"DELETE", "/./controllers", "/controllers"},
      {"GET", "/devices/.", "/devices"},
      {"GET", "/a/b/../", "/a/"},
      {"GET", "/../noti", "/noti"},
      {"GET", "//devices?", "/devices?"},
      {"GET", "//devices?a=%20b&c", "/devices?a=%20b&c"},
      {"GET", "/services/%2E%2E/x", "/x"},
      {"GET", "//a%20b/%3F/%C3%BC/", "/a%20b/%3F/%C3%BC/"},
      {"GET", "http://example.com//devices?q", "http://example.com/devices?q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    ran.clear();
    FakeResponse response = dispatch(c.method, c.target);
    EXPECT_EQ(response.status, 301);
    EXPECT_EQ(response.headers().get("Location"), c.location);
    EXPECT_EQ(response.body, "");
    EXPECT_TRUE(ran.empty());
  }
}

// The GET and POST routes match the path of "DELETE /x" but not its method, and that must not
// settle on 405 yet. The prefix route then matches both and wins over the last one, which would
// match too but was added later.
TEST_F(RouteTableTest, LaterRouteWithBothPathAndMethodWins) {
  RouteTable t;
  std::string which;
  auto handler = [&which](std::string name) {
    return [&which, name](Request&, Response&) -> boost::asio::awaitable<void> {
      which = name;
      co_return;
    };
  };
  t.add("/x", Match::Exact, {"GET"}, handler("get"));
  t.add("/x", Match::Exact, {"POST"}, handler("post"));
  t.add("/x", Match::Prefix, {}, handler("prefix"));
  t.add("/x", Match::Exact, {}, handler("unreached"));
  FakeRequest request("DELETE", "/x");
  FakeResponse response;
  runTask(t.serve(request, response));
  EXPECT_EQ(which, "prefix");
  // The handler sets no status and writes nothing, so status is still 0 and finalStatus() turns it
  // into 200.
  EXPECT_EQ(response.finalStatus(), 200);
}

TEST_F(RouteTableTest, HandlerServesThroughTheTable) {
  Handler h = table.handler();
  FakeRequest request("GET", "/discover");
  FakeResponse response;
  runTask(h(request, response));
  EXPECT_EQ(ran, std::vector<std::string>{"GetDiscoveredDevices"});
}

// find() names the route a path belongs to, for the figures: the first
// whose path matches, whatever the method; none for an unclean path.
TEST(RouteTableFind, FirstRouteWhosePathMatchesWhateverTheMethod) {
  RouteTable t;
  auto none = [](Request&, Response&) -> boost::asio::awaitable<void> { co_return; };
  t.add("/controllers", Match::Exact, {"GET"}, none);
  t.add("/controllers", Match::Exact, {"POST"}, none);
  t.add("/services", Match::Exact, {"GET"}, none);
  // The last argument is the route's label. Where it is left out the label is the path, as route 0
  // shows.
  t.add("/services/", Match::Prefix, {}, none, "/services/{sid}");
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t.label(0), "/controllers");
  EXPECT_EQ(t.label(3), "/services/{sid}");

  // Routes are numbered in the order they were added. Both "/controllers" routes match that path
  // and the lower number, 0, is the answer.
  const struct {
    const char* path;
    std::size_t route;
  } cases[] = {
      {"/controllers", 0},
      {"/services", 2},
      {"/services/", 3},
      {"/services/abc/def", 3},
      {"/controllers/", RouteTable::npos},
      {"/nothing-here", RouteTable::npos},
      {"/", RouteTable::npos},
      {"//services/abc", RouteTable::npos},  // unclean: the table redirects it
      {"/services/abc/../def", RouteTable::npos},
  };
  for (const auto& c : cases) EXPECT_EQ(t.find(c.path), c.route) << c.path;
}

}  // namespace
}  // namespace web
