#pragma once

// The request figures: every request is counted once, by the route pattern
// that served it and the status it was answered with, and timed. The chain
// reports each answered request:
//
//   middlewareChain(routes, staticFiles(dir), countRequests(table))
//
// A request the static files answer counts as "static"; one that reaches
// the table as the label of the first route whose path matches (whatever the
// method, so a 405 counts under its path's pattern), or "unmatched" when no
// route's path does or the path is not clean.

#include "web/middleware/chain.hpp"

namespace web {
class RouteTable;
}

namespace router {

// The chain's observer that counts under `table`'s labels; the table must
// outlive it.
web::Observer countRequests(const web::RouteTable& table);

}  // namespace router
