// The service endpoints and the forwarding of requests to a service.

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/offload.hpp"
#include "containermgmt/manager.hpp"
#include "json/reader.hpp"
#include "metrics/metrics.hpp"
#include "router/handlers.hpp"
#include "router/list_answers.hpp"
#include "router/notifications.hpp"
#include "router/replies.hpp"
#include "router/route.hpp"
#include "router/service_target.hpp"
#include "web/client/client.hpp"
#include "web/http/body.hpp"

namespace asio = boost::asio;

namespace router {

namespace {

std::string member(const json::StringMap& body, std::string_view key) {
  const auto it = body.find(key);
  return it == body.end() ? std::string() : it->second;
}

constexpr std::size_t kCopyPiece = 32 * 1024;
constexpr std::string_view kServicesPrefix = "/services/";

// The copy's buffers are kept per thread for the next forwards: taking a
// 32 KiB block from the heap and giving it back costs more than copying a
// short answer.
class Pieces {
 public:
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;
  ~Pieces() {
    for (char* p : spare_) delete[] p;
  }

  static Pieces& mine() {
    thread_local Pieces pieces;
    return pieces;
  }

  char* take() {
    if (spare_.empty()) return new char[kCopyPiece];  // not zeroed: written before read
    char* p = spare_.back();
    spare_.pop_back();
    return p;
  }

  void give(char* p) {
    if (spare_.size() < kKept) {
      try {
        spare_.push_back(p);
        return;
      } catch (const std::bad_alloc&) {
      }
    }
    delete[] p;
  }

 private:
  Pieces() = default;
  static constexpr std::size_t kKept = 16;
  std::vector<char*> spare_;
};

// One piece, given back when the forward ends however it ends.
class Piece {
 public:
  Piece() : data_(Pieces::mine().take()) {}
  ~Piece() { Pieces::mine().give(data_); }
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;
  char* get() const { return data_; }

 private:
  char* data_;
};

// The forward proper: the request to the service, and its answer's body
// copied to the caller as it arrives, while the request's body may still be
// going up.
asio::awaitable<void> relay(web::Request& r, web::Response& w, const std::string& url,
                            metrics::Forward& outcome) {
  web::Request* body = r.hasBody() ? &r : nullptr;
  auto [answer, ferr] = co_await web::forward(r.method(), url, body);
  if (ferr) {
    outcome = metrics::Forward::Failed;
    co_await errorReply(w, 400, ferr.text());
    co_return;
  }
  outcome = metrics::Forward::Answered;
  w.setStatus(200);
  if (r.method() == "HEAD") {
    // The length a GET would bring, as the service tells it; not told, the
    // head names none rather than an empty body.
    if (auto length = answer->declaredLength()) {
      w.headers().set("Content-Length", std::to_string(*length));
    } else {
      co_await w.flush();
    }
  }
  // The body is copied as it arrives: what came goes to the caller before
  // the service is waited on again, not once 32 KiB have piled up.
  answer->beforeWaiting([&w]() -> asio::awaitable<void> { co_await w.flush(); });
  const Piece piece;
  for (;;) {
    auto [size, rerr] = co_await answer->readSome({piece.get(), kCopyPiece});
    if (size != 0 && co_await w.write({piece.get(), size})) break;
    if (rerr) w.breakOff();
    if (size == 0 || rerr) break;
  }
  // With the answer whole, a body the service no longer takes is abandoned;
  // releasing the answer returns its connection to the pool when the
  // exchange ended cleanly.
  co_await answer->finish();
  answer.reset();
}

}  // namespace

ServiceTarget cutServiceTarget(std::string_view target) {
  const std::string_view rest =
      target.size() > kServicesPrefix.size() ? target.substr(kServicesPrefix.size()) : "";
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {rest, "/"};
  return {rest.substr(0, slash), rest.substr(slash)};
}

namespace {

ListAnswers<model::Service> answers;

void makeAnswer(const std::vector<model::Service>& services, ListAnswer& answer) {
  std::string json;
  model::appendJson(json, services);
  json += '\n';
  answer.body = std::make_shared<const web::KeptBody>(std::move(json));
}

}  // namespace

// An unchanged list is answered on the I/O thread, without the store (and
// without its file while the watch of it shows no change since this thread
// last read its stamp).
asio::awaitable<void> GetServices(web::Request& r, web::Response& w) {
  setCors(w);
  const std::optional<std::uint32_t> stamp = db->fileStampFor(r.looked);
  std::shared_ptr<const ListAnswer> answer = answers.mine(stamp);
  if (!answer) {
    auto list = db->keptServices();
    if (!list) {
      auto [services, err] = co_await base::offload([] { return db->GetServices(); });
      if (err) {
        w.setStatus(400);
        co_return;
      }
      list = std::make_shared<const std::vector<model::Service>>(std::move(services));
    }
    answer = answers.get(list, makeAnswer);
    // Nothing committed since the stamp was read: the list is the file's at it.
    if (stamp && db->fileStamp() == stamp) answers.keepMine(*stamp, *answer);
  }
  if (co_await wholeReply(w, answer->body)) w.setStatus(400);
}

asio::awaitable<void> PutServices(web::Request& r, web::Response& w) {
  const std::string text = co_await web::readJsonValue(r);
  json::StringMap body;
  if (json::decodeStringMap(text, body)) {
    w.setStatus(400);
    co_return;
  }
  const std::string name = member(body, "name");
  const std::string addr = member(body, "addr");
  auto [service, err] = co_await base::offload([&] { return db->UpdateService(name, addr); });
  if (err) {
    w.setStatus(400);
    co_return;
  }
  // Listeners hear of the update before any byte of the reply is written.
  co_await sendNotification("Update Service");
  std::string out;
  model::appendJson(out, service);
  if (co_await jsonReply(w, out)) w.setStatus(400);
}

asio::awaitable<void> PostService(web::Request& r, web::Response& w) {
  const std::string text = co_await web::readJsonValue(r);
  json::StringMap body;
  if (auto err = json::decodeStringMap(text, body)) {
    co_await errorReply(w, 400, err.text());
    co_return;
  }
  const std::string name = member(body, "name");
  // A docker run may hang for good: each waits on a thread of its own, so
  // that it holds up neither the store's statements nor other launches.
  auto err = co_await base::offloadAlone([&] { return containermgmt::CreateContainer(name); });
  if (err) {
    co_await errorReply(w, 400, err.text());
    co_return;
  }
  w.setStatus(201);
}

asio::awaitable<void> RouteRequestToService(web::Request& r, web::Response& w) {
  const auto [cutSid, remainder] = cutServiceTarget(r.target());
  const std::string sid(cutSid);

  // A service whose address was looked up since the last commit is
  // forwarded to without the store.
  std::string addr;
  if (auto kept = db->keptAddr(sid, r.looked)) {
    addr = std::move(*kept);
  } else {
    auto [found, err] = co_await base::offload([&] { return db->GetAddr(sid); });
    if (err) {
      metrics::forwarded(metrics::Forward::UnknownService);
      w.setStatus(404);
      co_return;
    }
    addr = std::move(found);
  }
  std::string line = "Route to ";
  base::appendLoggable(line, addr);
  line.append(remainder);
  base::logLine(line);

  std::string url = "http://";
  url.append(addr).append(remainder);
  // Nothing else ends a forward whose service never answers: the caller
  // leaving does, and the service's connection is let go with it.
  metrics::Forward outcome = metrics::Forward::Failed;
  const bool left = co_await r.untilClientLeaves(relay(r, w, url, outcome));
  metrics::forwarded(left ? metrics::Forward::CallerLeft : outcome);
}

}  // namespace router
