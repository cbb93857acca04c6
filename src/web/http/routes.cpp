/*
 * Dispatches requests over a list of routes in the order they were added. A path that is not clean
 * is redirected before any route is tried. Otherwise the first route that accepts both path and
 * method gets the request, and when none does the answer is 405 or 404. Order matters: a route
 * added after a prefix that covers it is reached only for methods the prefix route does not take.
 */
#include "web/http/routes.hpp"

#include <algorithm>
#include <utility>

#include "web/http/path.hpp"

namespace web {

namespace {

// The scheme and authority of an absolute-form target ("http://host"), empty
// for the usual origin-form "/path?query".
std::string_view targetOrigin(std::string_view target) {
  if (target.empty() || target[0] == '/') return {};
  std::size_t sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  for (std::size_t i = 0; i < sep; ++i) {
    char c = target[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  std::size_t end = target.find_first_of("/?", sep + 3);
  return target.substr(0, end == std::string_view::npos ? target.size() : end);
}

boost::asio::awaitable<void> redirectToClean(Request& request, Response& response) {
  std::string clean = cleanPath(request.path());
  std::string location(targetOrigin(request.target()));
  // path() is already decoded and must be escaped again for the header; the query was never
  // decoded, so it is copied as it stands.
  appendEscapedPath(location, clean);
  if (request.hasQuery()) {
    location.push_back('?');
    location.append(request.rawQuery());
  }
  response.headers().set("Location", location);
  response.setStatus(301);
  co_return;
}

boost::asio::awaitable<void> notFound(Response& response) {
  Headers& headers = response.headers();
  headers.set("Content-Type", "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  response.setStatus(404);
  co_await response.write("404 page not found\n");
}

boost::asio::awaitable<void> methodNotAllowed(Response& response) {
  response.setStatus(405);
  co_return;
}

bool matches(std::string_view path, std::string_view route, Match match) {
  switch (match) {
    case Match::Exact:
      return path == route;
    case Match::Prefix:
      return path.starts_with(route);
    case Match::Segment:
      // For the route "/devices/", "/devices/7" matches, "/devices/" has nothing after the route,
      // and "/devices/7/x" holds a further slash.
      return path.size() > route.size() && path.starts_with(route) &&
             path.find('/', route.size()) == std::string_view::npos;
  }
  return false;
}

}  // namespace

void RouteTable::add(std::string path, Match match, std::vector<std::string> methods,
                     Handler handler, std::string label) {
  // Copies the path while it still has its text; it is moved into the route below.
  if (label.empty()) label = path;
  routes_.push_back(
      {std::move(path), match, std::move(methods), std::move(handler), std::move(label)});
}

std::size_t RouteTable::find(std::string_view path) const {
  if (!isCleanPath(path)) return npos;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    // Methods are not looked at, so where two routes share a path this gives the earlier one, even
    // for a request that serve() hands to the later.
    if (matches(path, routes_[i].path, routes_[i].match)) return i;
  }
  return npos;
}

// Not a coroutine: a matched route's handler is awaited by the caller
// itself, with no frame of the table's in between.
boost::asio::awaitable<void> RouteTable::serve(Request& request, Response& response) const {
  std::string_view path = request.path();
  if (!isCleanPath(path)) return redirectToClean(request, response);
  std::string_view method = request.method();
  bool pathMatched = false;
  for (const Route& route : routes_) {
    if (!matches(path, route.path, route.match)) continue;
    if (route.methods.empty() ||
        std::find(route.methods.begin(), route.methods.end(), method) != route.methods.end()) {
      return route.handler(request, response);
    }
    // The search goes on, since a later route may take the same path with another method: with a
    // GET route before a POST route, a POST passes the first and reaches the second.
    pathMatched = true;
  }
  if (pathMatched) return methodNotAllowed(response);
  return notFound(response);
}

Handler RouteTable::handler() const {
  return [this](Request& request, Response& response) { return serve(request, response); };
}

}  // namespace web
