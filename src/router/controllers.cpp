// Registration and listing of controllers.

#include <mutex>
#include <string>
#include <vector>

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

namespace {

// The last list answered and its JSON text, reused while the list stays the
// same: comparing records costs far less than writing them.
struct AnsweredList {
  std::mutex mutex;
  std::vector<model::Controller> controllers;
  std::string json;
};
AnsweredList answered;

std::string listJson(const std::vector<model::Controller>& controllers) {
  {
    std::lock_guard lock(answered.mutex);
    if (!answered.json.empty() && answered.controllers == controllers) return answered.json;
  }
  std::string out;
  out.reserve(64 + controllers.size() * 256);
  model::appendJson(out, controllers);
  std::lock_guard lock(answered.mutex);
  answered.controllers = controllers;
  answered.json = out;
  return out;
}

}  // namespace

asio::awaitable<void> GetControllerList(web::Request&, web::Response& w) {
  setCors(w);
  auto [controllers, err] = co_await base::offload([] { return db->GetControllers(); });
  if (err) {
    co_await errorReply(w, 400, err.text());
    co_return;
  }
  base::writeOut(model::printForm(controllers) + "\n");
  std::string out = listJson(controllers);
  if (auto werr = co_await jsonReply(w, out)) {
    co_await errorReply(w, 400, werr.text());
  }
}

}  // namespace router
