#pragma once

// The request handlers of the route table.

#include <boost/asio/awaitable.hpp>

#include "web/http/message.hpp"

namespace router {

using Awaitable = boost::asio::awaitable<void>;

Awaitable GetNotification(web::Request& r, web::Response& w);
Awaitable GetControllerList(web::Request& r, web::Response& w);
Awaitable PostController(web::Request& r, web::Response& w);
Awaitable GetServices(web::Request& r, web::Response& w);
Awaitable PostService(web::Request& r, web::Response& w);
Awaitable PutServices(web::Request& r, web::Response& w);
Awaitable PostDevice(web::Request& r, web::Response& w);
Awaitable GetDevices(web::Request& r, web::Response& w);
Awaitable PutDevice(web::Request& r, web::Response& w);
Awaitable GetDiscoveredDevices(web::Request& r, web::Response& w);
Awaitable RouteRequestToService(web::Request& r, web::Response& w);
// The removals, each on every path under its collection ("/devices/...").
Awaitable DeleteDevice(web::Request& r, web::Response& w);
Awaitable DeleteController(web::Request& r, web::Response& w);
// The sign-in with the operator token; routed only while the lock is on.
Awaitable PostSession(web::Request& r, web::Response& w);
Awaitable DeleteSession(web::Request& r, web::Response& w);
Awaitable GetHealthz(web::Request& r, web::Response& w);
Awaitable GetMetrics(web::Request& r, web::Response& w);

}  // namespace router
