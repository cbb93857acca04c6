#include "router/route.hpp"

#include <memory>
#include <utility>

#include "base/change_queue.hpp"
#include "router/access.hpp"
#include "router/discovery.hpp"
#include "router/handlers.hpp"
#include "router/notifications.hpp"
#include "router/request_metrics.hpp"
#include "web/http/routes.hpp"
#include "web/middleware/chain.hpp"
#include "web/static/files.hpp"

namespace router {

std::unique_ptr<model::DBHandler> db;
std::shared_ptr<OperatorLock> operatorLock;

void lockOperatorActions(std::string_view token) {
  operatorLock = std::make_shared<OperatorLock>(token);
}

web::Handler NewRouter(std::string publicDir) {
  using web::Match;
  // Built once and only read afterwards, so requests need no lock for it.
  static const web::RouteTable table = [] {
    web::RouteTable t;
    t.add("/noti", Match::Exact, {"GET"}, GetNotification);
    t.add("/controllers", Match::Exact, {"GET"}, GetControllerList);
    t.add("/controllers", Match::Exact, {"POST"}, PostController);
    t.add("/services", Match::Exact, {"GET"}, GetServices);
    t.add("/services", Match::Exact, {"POST"}, PostService);
    t.add("/services", Match::Exact, {"PUT"}, PutServices);
    t.add("/devices", Match::Exact, {"POST"}, PostDevice);
    t.add("/devices", Match::Exact, {"GET"}, GetDevices);
    t.add("/devices", Match::Exact, {"PUT", "OPTIONS"}, PutDevice);
    t.add("/discover", Match::Exact, {"GET"}, GetDiscoveredDevices);
    t.add("/healthz", Match::Exact, {"GET", "HEAD"}, GetHealthz);
    t.add("/metrics", Match::Exact, {"GET"}, GetMetrics);
    t.add("/services/", Match::Prefix, {},
          operatorLock ? sandboxed(RouteRequestToService) : web::Handler(RouteRequestToService),
          "/services/{sid}");
    t.add("/devices/", Match::Segment, {"DELETE", "OPTIONS"}, DeleteDevice, "/devices/{did}");
    t.add("/controllers/", Match::Segment, {"DELETE", "OPTIONS"}, DeleteController,
          "/controllers/{cid}");
    // A path of the lock's own: without it the table answers as it always has.
    if (operatorLock) {
      t.add("/session", Match::Exact, {"POST"}, PostSession);
      t.add("/session", Match::Exact, {"DELETE"}, DeleteSession);
    }
    return t;
  }();
  // One queue of file events for the static tree and the store's file: the
  // look that the static stage makes for a request tells the listings too
  // whether the store changed before the request arrived.
  static const auto changes = std::make_shared<base::ChangeQueue>();
  if (db) db->watchFile(changes);
  // The lock stands behind the static files, which stay open to everyone.
  web::Handler routes = table.handler();
  if (operatorLock) routes = lockedBy(operatorLock, std::move(routes));
  web::Handler chain = web::middlewareChain(
      std::move(routes), web::staticFiles(std::move(publicDir), changes), countRequests(table));
  if (operatorLock) chain = unframed(std::move(chain));
  return chain;
}

void closeFeeds() {
  closeNotificationFeeds();
  closeDiscoveryFeeds();
}

}  // namespace router
