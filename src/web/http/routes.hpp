#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "web/http/message.hpp"

namespace web {

enum class Match {
  Exact,    // the path itself
  Prefix,   // the path and everything below it
  Segment,  // the path (ending in "/") and one more non-empty segment: "/devices/{did}"
};

// An ordered list of routes, built once and then only read. serve() cleans
// the path (301 to the clean form), tries the routes in order, and answers
// 405 (path matched, method did not) or 404 by itself.
class RouteTable {
 public:
  // `methods` empty: any method. `label` names the route's paths in figures
  // (such as "/services/{sid}"); empty: the path itself.
  void add(std::string path, Match match, std::vector<std::string> methods, Handler handler,
           std::string label = {});
  boost::asio::awaitable<void> serve(Request& request, Response& response) const;
  // This table as a handler; the table must outlive it.
  Handler handler() const;

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // The first route whose path a clean path matches, whatever the method;
  // npos for a path that is not clean or that no route names.
  std::size_t find(std::string_view path) const;
  std::size_t size() const { return routes_.size(); }
  const std::string& label(std::size_t route) const { return routes_[route].label; }

 private:
  struct Route {
    std::string path;
    Match match;
    std::vector<std::string> methods;
    Handler handler;
    std::string label;
  };
  std::vector<Route> routes_;
};

}  // namespace web
