// The onboarding exchange: a controller's announcement waits up to the
// approval window for an operator's decision; the device listing and removal.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>

#include "base/log.hpp"
#include "base/offload.hpp"
#include "base/uuid.hpp"
#include "json/reader.hpp"
#include "metrics/metrics.hpp"
#include "router/decision.hpp"
#include "router/discovery_chans.hpp"
#include "router/handlers.hpp"
#include "router/notifications.hpp"
#include "router/removal.hpp"
#include "router/replies.hpp"
#include "router/route.hpp"
#include "web/http/body.hpp"

namespace asio = boost::asio;

namespace router {

namespace {

constexpr auto kApprovalWindow = std::chrono::nanoseconds(3'000'000'000);
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Waits for a decision or the end of the window, whichever comes first. The
// window closes the queue instead of cancelling the take, so a hand-over is
// either taken here or refused to the approver, never lost in between.
asio::awaitable<bool> awaitDecision(const std::shared_ptr<ApprovalChan>& approval) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kApprovalWindow);
  timer.async_wait([approval](boost::system::error_code ec) {
    if (!ec) approval->close();
  });
  auto [ec, yes] = co_await approval->async_receive(use_tuple);
  timer.cancel();
  // One decision only: later approvals are refused at once, and one already
  // waiting to hand over (two operators at once) is refused now; closing
  // alone would leave it waiting for good.
  approval->cancel();
  approval->close();
  co_return !ec && yes;
}

}  // namespace

std::optional<bool> approvalDecision(const json::StringMap& msg) {
  const auto found = msg.find("decision");
  if (found == msg.end() || found->second == "approve") return true;
  if (found->second == "reject") return false;
  return std::nullopt;
}

asio::awaitable<void> PostDevice(web::Request& r, web::Response& w) {
  model::Device device;
  const std::string body = co_await web::readJsonValue(r);
  if (model::decode(body, device)) {
    w.setStatus(400);
    co_return;
  }
  const bool known = co_await base::offload([&] { return db->IsExistController(device.CID); });
  if (!known) {
    co_await errorReply(w, 400, "Wrong Controller ID");
    co_return;
  }
  device.DID = base::newUuid();
  const std::string did = device.DID;
  const DeviceRef filed = std::make_shared<const model::Device>(std::move(device));

  auto approval = std::make_shared<ApprovalChan>(co_await asio::this_coro::executor, 0);
  fileDevice(filed, did, approval);
  const bool approved = co_await awaitDecision(approval);

  if (!approved) {
    metrics::announced(metrics::Announcement::NotApproved);
    withdrawDevice(filed, did);
    co_await errorReply(w, 200, "This operation is not permitted");
    co_return;
  }
  // The store gets its own copy: feeds may be reading the filed record.
  model::Device stored = *filed;
  base::Error err = co_await base::offload([&] { return db->AddDevice(stored); });
  if (!err) err = co_await base::offload([&] { return db->AddService(stored.SName); });
  metrics::announced(err ? metrics::Announcement::Failed : metrics::Announcement::Approved);
  if (err) {
    co_await errorReply(w, 400, err.text());
  } else {
    co_await emptyReply(w, 201);
    co_await sendNotification("Added Device");
  }
  withdrawDevice(filed, did);
}

asio::awaitable<void> PutDevice(web::Request& r, web::Response& w) {
  setCors(w);
  json::StringMap msg;
  const std::string body = co_await web::readJsonValue(r);
  const base::Error err = json::decodeStringMap(body, msg);
  const auto found = msg.find("did");
  const std::string did = found == msg.end() ? std::string() : found->second;
  base::writeOut("msg[did]:  " + base::loggable(did) + "\n");
  if (err) {
    co_await errorReply(w, 400, err.text());
    co_return;
  }
  const std::optional<bool> decision = approvalDecision(msg);
  if (!decision) {
    co_await errorReply(w, 400, kBadDecision);
    co_return;
  }
  const bool yes = *decision;
  auto approval = findApproval(did);
  if (approval) {
    // Completes when the announcement takes it; fails at once when the
    // announcement has already ended or decided.
    auto [ec] = co_await approval->async_send(boost::system::error_code{}, yes, use_tuple);
    if (!ec) {
      w.setStatus(200);
      co_return;
    }
  }
  co_await errorReply(w, 400, "Wrong Device ID is Sended");
}

asio::awaitable<void> GetDevices(web::Request&, web::Response& w) {
  setCors(w);
  auto [devices, count, err] = co_await base::offload([] { return db->GetDevices(); });
  if (err) {
    w.setStatus(400);
    co_return;
  }
  std::string out;
  model::appendJson(out, devices);
  co_await jsonReply(w, out);
}

asio::awaitable<void> DeleteDevice(web::Request& r, web::Response& w) {
  co_await serveRemoval(
      r, w, "/devices/", [](const std::string& did) { return db->DeleteDevice(did); },
      "Deleted Device");
}

}  // namespace router
