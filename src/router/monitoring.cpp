// The paths for monitoring: /healthz answers whether the store answers,
// /metrics the process's figures.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/offload.hpp"
#include "metrics/metrics.hpp"
#include "router/discovery.hpp"
#include "router/handlers.hpp"
#include "router/replies.hpp"
#include "router/route.hpp"

namespace asio = boost::asio;

namespace router {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The store must answer within this; its read waits for the file's lock no
// longer, so a locked file is answered with the store's own text.
constexpr auto kHealthWindow = std::chrono::seconds(1);
// Beyond the window, for the read's answer to come back; past it the store
// is taken to be stuck (the pool busy, the disk hanging).
constexpr auto kHandBack = std::chrono::milliseconds(250);
constexpr std::string_view kNoAnswer = "the store did not answer within 1s";

class PingChan
    : public asio::experimental::concurrent_channel<void(boost::system::error_code, base::Error)> {
 public:
  using basic_concurrent_channel::basic_concurrent_channel;
};

asio::awaitable<void> unhealthy(web::Response& w, std::string_view text) {
  w.setStatus(503);
  co_await wholeReply(w, text);
}

}  // namespace

asio::awaitable<void> GetHealthz(web::Request&, web::Response& w) {
  const Clock::time_point deadline = Clock::now() + kHealthWindow;
  const auto executor = co_await asio::this_coro::executor;
  // The read is posted rather than awaited, so that a stuck store can be
  // answered while the read still waits.
  base::OffloadPool& pool = base::offloadPool();
  if (pool.threads() == 0) {
    co_await unhealthy(w, "no thread for blocking work");
    co_return;
  }
  auto answer = std::make_shared<PingChan>(executor, 1);
  model::DBHandler* const store = db.get();
  asio::post(pool.get_executor(), [answer, store, deadline] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    base::Error err = left.count() > 0 ? store->Ping(left) : base::Error(std::string(kNoAnswer));
    answer->try_send(boost::system::error_code{}, std::move(err));
  });

  asio::steady_timer timer(executor, deadline + kHandBack);
  using namespace asio::experimental::awaitable_operators;
  auto receiving = answer->async_receive(use_tuple);
  auto waiting = timer.async_wait(use_tuple);
  auto race = std::move(receiving) || std::move(waiting);
  auto first = co_await std::move(race);
  if (first.index() == 0) {
    const base::Error& err = std::get<1>(std::get<0>(first));
    if (err) {
      co_await unhealthy(w, err.text());
    } else {
      co_await wholeReply(w, "ok");
    }
    co_return;
  }
  co_await unhealthy(w, kNoAnswer);
  // The read still uses the store: the request lasts until it is done, so
  // that nothing outlives what it uses.
  co_await answer->async_receive(use_tuple);
}

asio::awaitable<void> GetMetrics(web::Request&, web::Response& w) {
  metrics::setDevicesWaiting(registrySizes().waiting);
  const std::string page = metrics::render();
  w.headers().set("Content-Type", metrics::kContentType);
  co_await wholeReply(w, page);
}

}  // namespace router
