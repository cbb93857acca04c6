// Registration, listing and removal of controllers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/offload.hpp"
#include "router/handlers.hpp"
#include "router/list_answers.hpp"
#include "router/notifications.hpp"
#include "router/removal.hpp"
#include "router/replies.hpp"
#include "router/route.hpp"
#include "web/http/body.hpp"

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

ListAnswers<model::Controller> answers;

void makeAnswer(const std::vector<model::Controller>& controllers, ListAnswer& answer) {
  answer.printed = model::printForm(controllers) + "\n";
  std::string json;
  json.reserve(64 + controllers.size() * 256);
  model::appendJson(json, controllers);
  json += '\n';
  answer.body = std::make_shared<const web::KeptBody>(std::move(json));
}

}  // namespace

// An unchanged list is answered on the I/O thread, without the store (and
// without its file while the watch of it shows no change since this thread
// last read its stamp).
asio::awaitable<void> GetControllerList(web::Request& r, web::Response& w) {
  setCors(w);
  const std::optional<std::uint32_t> stamp = db->fileStampFor(r.looked);
  std::shared_ptr<const ListAnswer> answer = answers.mine(stamp);
  if (!answer) {
    auto list = db->keptControllers();
    if (!list) {
      auto [controllers, err] = co_await base::offload([] { return db->GetControllers(); });
      if (err) {
        co_await errorReply(w, 400, err.text());
        co_return;
      }
      list = std::make_shared<const std::vector<model::Controller>>(std::move(controllers));
    }
    answer = answers.get(list, makeAnswer);
    // Nothing committed since the stamp was read: the list is the file's at it.
    if (stamp && db->fileStamp() == stamp) answers.keepMine(*stamp, *answer);
  }
  base::writeOut(answer->printed);
  if (auto werr = co_await wholeReply(w, answer->body)) {
    co_await errorReply(w, 400, werr.text());
  }
}

asio::awaitable<void> DeleteController(web::Request& r, web::Response& w) {
  co_await serveRemoval(
      r, w, "/controllers/", [](const std::string& cid) { return db->DeleteController(cid); },
      "Deleted Controller");
}

}  // namespace router
