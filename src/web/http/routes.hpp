#pragma once

#include <string>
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
  // `methods` empty: any method.
  void add(std::string path, Match match, std::vector<std::string> methods, Handler handler);
  boost::asio::awaitable<void> serve(Request& request, Response& response) const;
  // This table as a handler; the table must outlive it.
  Handler handler() const;

 private:
  struct Route {
    std::string path;
    Match match;
    std::vector<std::string> methods;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace web
