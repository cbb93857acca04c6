// Registration and listing of controllers.

#include <string>

#include "base/log.hpp"
#include "base/offload.hpp"
#include "router/handlers.hpp"
#include "router/notifications.hpp"
#include "router/replies.hpp"
#include "router/route.hpp"
#include "web/body.hpp"

namespace asio = boost::asio;

namespace router {

asio::awaitable<void> PostController(web::Request& r, web::Response& w) {
  setCors(w);
  const std::string body = co_await web::readJsonValue(r);
  auto [controller, err] = co_await base::offload([&] { return db->AddController(body); });
  if (err) {
    co_await errorReply(w, 400, err.text());
    co_return;
  }
  std::string out;
  model::appendJson(out, controller);
  if (auto werr = co_await jsonReply(w, out)) {
    co_await errorReply(w, 400, werr.text());
    co_return;
  }
  co_await sendNotification("Added Controller");
}

asio::awaitable<void> GetControllerList(web::Request&, web::Response& w) {
  setCors(w);
  auto [controllers, err] = co_await base::offload([] { return db->GetControllers(); });
  if (err) {
    co_await errorReply(w, 400, err.text());
    co_return;
  }
  base::writeOut(model::printForm(controllers) + "\n");
  std::string out;
  model::appendJson(out, controllers);
  if (auto werr = co_await jsonReply(w, out)) {
    co_await errorReply(w, 400, werr.text());
  }
}

}  // namespace router
