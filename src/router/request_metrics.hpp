#pragma once

// The request figures: every request is counted once, by the route pattern
// that served it and the status it was answered with, and timed.
//
//   middlewareChain(countRoutes(table, routes), countStatic(staticFiles(dir)))
//
// A request the static files answer counts as "static"; one that reaches
// the table as the label of the first route whose path matches (whatever the
// method, so a 405 counts under its path's pattern), or "unmatched" when no
// route's path does or the path is not clean. Each is timed from the stage
// that answers it.

#include "web/http/message.hpp"

namespace web {
class RouteTable;
}

namespace router {

// The static files' stage, counting the requests it answers itself.
web::Stage countStatic(web::Stage files);

// `routes` (the table, or what stands in front of it) as the chain's last
// handler, counting every request it gets under the table's labels; the
// table must outlive it.
web::Handler countRoutes(const web::RouteTable& table, web::Handler routes);

}  // namespace router
