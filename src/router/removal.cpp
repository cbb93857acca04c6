/*
 * Serves the removal of one stored record: the path is cut to its identifier, the blocking store
 * call is offloaded, and its result picks the status. The broadcast follows only a successful
 * removal, and only after the reply.
 */
#include "router/removal.hpp"

#include "base/offload.hpp"
#include "model/interface.hpp"
#include "router/notifications.hpp"
#include "router/replies.hpp"

namespace router {

std::optional<std::string_view> cutRecordId(std::string_view path, std::string_view collection) {
  if (!path.starts_with(collection)) return std::nullopt;
  const std::string_view id = path.substr(collection.size());
  // With "/devices/" as the collection, "/devices/a" gives "a", while "/devices/" and
  // "/devices/a/b" give nothing.
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  return id;
}

boost::asio::awaitable<void> serveRemoval(web::Request& r, web::Response& w,
                                          std::string_view collection, Removal remove,
                                          std::string_view broadcast) {
  const std::optional<std::string_view> cut = cutRecordId(r.path(), collection);
  if (!cut) co_return;  // the route names one segment below the collection
  setCors(w);
  if (r.method() == "OPTIONS") {
    co_await emptyReply(w, 204);
    co_return;
  }
  const std::string id(*cut);
  const base::Error err = co_await base::offload([&] { return remove(id); });
  // Tested before the general failure below, which would answer a missing record with 400.
  if (err.is(model::ErrRecordNotFound)) {
    co_await emptyReply(w, 404);
    co_return;
  }
  if (err) {
    co_await errorReply(w, 400, err.text());
    co_return;
  }
  // The record is gone whether or not its requester hears so: tell the pages.
  co_await emptyReply(w, 204);
  co_await sendNotification(broadcast);
}

}  // namespace router
