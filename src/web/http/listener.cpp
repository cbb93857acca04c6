// The listener: binds the address, runs one io_context per I/O thread and
// hands each accepted connection to the contexts in turn.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "web/http/connection.hpp"
#include "web/http/server.hpp"
#include "web/http/tracker.hpp"
#include "web/http/wire.hpp"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

void logEscaped(std::exception_ptr failure, std::string_view what) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    base::logLine("web: " + std::string(what) + " failed: " + e.what());
  } catch (...) {
    base::logLine("web: " + std::string(what) + " failed");
  }
}

bool isTemporary(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case ECONNRESET:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

std::string pauseText(std::chrono::milliseconds pause) {
  if (pause.count() % 1000 == 0) return std::to_string(pause.count() / 1000) + "s";
  return std::to_string(pause.count()) + "ms";
}

// Accept failed for want of a descriptor.
bool isShortOfDescriptors(const error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == EMFILE || ec.value() == ENFILE);
}

// Descriptors kept free for the store, the forwarding client and the
// launcher: within this many of the limit, connections are shed. Under a
// small limit, half of it, so that some are still served.
constexpr int kDescriptorReserve = 64;
int descriptorReserve(int limit) { return std::min(kDescriptorReserve, limit / 2); }
// Connections closed by one round of shedding: a sixteenth of the limit,
// within these bounds.
constexpr std::size_t kShedBatchMin = 8;
constexpr std::size_t kShedBatchMax = 128;
// Connections refused in one go when nothing can be shed.
constexpr int kRefuseLimit = 1024;

// Polls `finished` every 10 ms until it holds or the deadline passes; only
// the stop waits so.
template <class F>
asio::awaitable<bool> pollUntil(asio::steady_timer& tick, Clock::time_point deadline, F finished) {
  for (;;) {
    if (finished()) co_return true;
    if (Clock::now() >= deadline) co_return false;
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(kAwait);
  }
}

int openFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(limit.rlim_cur);
}

}  // namespace

// One io_context per I/O thread, each run by its thread alone: a connection
// lives on one context from accept to close, so its handlers never need a
// strand and its completions never wake another thread. The acceptor hands
// connections to the contexts in turn.
struct Server::Impl {
  Impl(Handler h, const Limits& l) : handler(std::move(h)), limits(l) {
    trackers.push_back(std::make_unique<Tracker>(*contexts.front(), limits, taken));
  }
  ~Impl() {
    // The sweeps' timers go before their contexts; the connections that the
    // contexts still hold go before the trackers they are listed in.
    for (auto& t : trackers) t->release();
    acceptor.reset();
    contexts.clear();
    if (spare >= 0) ::close(spare);
  }

  asio::awaitable<void> acceptLoop();
  asio::awaitable<std::size_t> shed(Clock::time_point seen);
  void refuseQueued();
  asio::awaitable<void> stopSequence(std::chrono::milliseconds grace, std::function<void()> last);
  std::size_t live() const;
  static void runLoop(asio::io_context& context);
  static std::vector<std::unique_ptr<asio::io_context>> oneContext() {
    std::vector<std::unique_ptr<asio::io_context>> v;
    v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }
  void stopAll();

  // Declared before the contexts: connections still pending when a context
  // goes use the handler, the limits and their tracker while they are destroyed.
  Handler handler;
  const Limits limits;
  std::atomic<std::size_t> taken{0};               // feeds alive
  std::vector<std::unique_ptr<Tracker>> trackers;  // one per context, same index
  std::vector<std::unique_ptr<asio::io_context>> contexts = oneContext();
  std::optional<tcp::acceptor> acceptor{std::in_place, *contexts.front()};
  std::atomic<unsigned short> port{0};
  base::Error fatal;
  // Held open so that an accept can still be answered with no descriptor left.
  int spare = -1;
  int fileLimit = std::numeric_limits<int>::max();
  Clock::time_point lastShedLog{};
  std::size_t shedIdle = 0;  // closed since the last line about it
  std::size_t shedHeads = 0;
  // The graceful stop, once begun.
  std::atomic<bool> stopping{false};
  Server::StopReport report;
  // Guards the contexts' number against stop() during run()'s start.
  std::mutex startMutex;
  bool stopped = false;
};
Server::Server(Handler handler, const Limits& limits)
    : impl_(std::make_unique<Impl>(std::move(handler), limits)) {}

Server::~Server() = default;

base::Error Server::listen(std::string_view address) {
  const std::string shown(address);
  const auto failure = [&](std::string_view what) {
    return base::Error("listen tcp " + shown + ": " + std::string(what));
  };

  std::string_view host;
  std::string_view portText;
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos)
      return failure("address " + shown + ": missing ']' in address");
    host = address.substr(1, close - 1);
    if (address.substr(close + 1, 1) != ":") {
      return failure("address " + shown + ": missing port in address");
    }
    portText = address.substr(close + 2);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return failure("address " + shown + ": missing port in address");
    }
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return failure("address " + shown + ": too many colons in address");
    }
    portText = address.substr(colon + 1);
  }
  const auto portNumber = wire::parseDecimal(portText);
  if (!portNumber || *portNumber > 65535) return failure("address " + shown + ": invalid port");
  const auto portValue = static_cast<unsigned short>(*portNumber);

  // Every local address: one IPv6 socket that takes IPv4 too, or plain IPv4
  // where the system has no IPv6.
  std::vector<tcp::endpoint> candidates;
  bool dualStack = false;
  if (host.empty()) {
    dualStack = true;
    candidates.emplace_back(asio::ip::address_v6::any(), portValue);
    candidates.emplace_back(asio::ip::address_v4::any(), portValue);
  } else {
    error_code ec;
    const auto literal = asio::ip::make_address(std::string(host), ec);
    if (!ec) {
      candidates.emplace_back(literal, portValue);
    } else {
      tcp::resolver resolver(*impl_->contexts.front());
      const auto results =
          resolver.resolve(std::string(host), std::string(portText), tcp::resolver::passive, ec);
      if (ec || results.empty()) {
        return failure("lookup " + std::string(host) + ": " +
                       (ec ? reasonText(ec) : std::string("no such host")));
      }
      candidates.push_back(results.begin()->endpoint());
    }
  }

  auto& acceptor = *impl_->acceptor;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& endpoint = candidates[i];
    const bool canFallBack = dualStack && i + 1 < candidates.size();
    const auto noIpv6 = [](const error_code& ec) {
      return ec.category() == boost::system::system_category() &&
             (ec.value() == EAFNOSUPPORT || ec.value() == EADDRNOTAVAIL);
    };
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      if (canFallBack && noIpv6(ec)) continue;
      return failure("socket: " + reasonText(ec));
    }
    if (endpoint.address().is_v6() && dualStack) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
      if (ec && canFallBack) {
        acceptor.close(ec);
        continue;
      }
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      if (canFallBack && noIpv6(ec)) continue;
      return failure("bind: " + reasonText(ec));
    }
    acceptor.listen(tcp::socket::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      return failure("listen: " + reasonText(ec));
    }
    // So that the accept loop can take what has queued without waiting.
    acceptor.non_blocking(true, ec);
    impl_->port = acceptor.local_endpoint(ec).port();
    return base::Error();
  }
  return failure("socket: no address to listen on");
}

unsigned short Server::port() const { return impl_->port; }

asio::awaitable<void> Server::Impl::acceptLoop() {
  using std::chrono::milliseconds;
  milliseconds pause{0};
  tcp::acceptor& acceptor = *this->acceptor;
  asio::steady_timer timer(acceptor.get_executor());
  std::size_t next = 0;
  const auto hand = [&](tcp::socket socket) {
    asio::io_context& home = *contexts[next];
    Tracker& tracker = *trackers[next];
    next = (next + 1) % contexts.size();
    // The connection's handler may have its work cancelled (its client
    // left): the signal lives as long as the task.
    auto stop = std::make_shared<asio::cancellation_signal>();
    auto& slotOwner = *stop;
    asio::co_spawn(home, serveConnection(std::move(socket), handler, tracker, limits, slotOwner),
                   asio::bind_cancellation_slot(slotOwner.slot(), [stop](std::exception_ptr e) {
                     logEscaped(e, "connection");
                   }));
  };
  // A connection whose descriptor eats into the reserve is served only when
  // room is made for it; otherwise it is closed at once.
  const auto admit = [&](auto& socket) -> asio::awaitable<bool> {
    if (socket.native_handle() < fileLimit - descriptorReserve(fileLimit)) co_return true;
    // The limit may have been moved since (prlimit).
    fileLimit = openFileLimit();
    if (socket.native_handle() < fileLimit - descriptorReserve(fileLimit)) co_return true;
    if (co_await shed(Clock::now()) > 0) co_return true;
    error_code ignored;
    socket.close(ignored);
    co_return false;
  };
  const auto wait = [&](const std::string& why) -> asio::awaitable<void> {
    pause = pause.count() == 0 ? milliseconds{5} : std::min(pause * 2, milliseconds{1000});
    base::logLine(why + "; retrying in " + pauseText(pause));
    timer.expires_after(pause);
    co_await timer.async_wait(kAwait);
  };
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(*contexts[next], kAwait);
    if (!ec) {
      bool refused = !co_await admit(socket);
      if (!refused) {
        pause = milliseconds{0};
        hand(std::move(socket));
        // What queued meanwhile is taken at once, without a trip through
        // the event loop per connection; any failure is met again by the wait.
        for (error_code more; !more && !refused;) {
          tcp::socket queued = acceptor.accept(*contexts[next], more);
          if (more) break;
          refused = !co_await admit(queued);
          if (!refused) hand(std::move(queued));
        }
      }
      // Nothing to close: the pause holds for this case alone. (The callers
      // queued behind are not refused with it: what holds the descriptors may
      // be gone a moment later, as when connections just accepted have not
      // yet been seen by their threads.)
      if (refused) {
        const std::string why = "accept: no descriptor to spare (limit " +
                                std::to_string(fileLimit) +
                                ") and no connection to close: connection refused";
        co_await wait(why);
      }
      continue;
    }
    if (ec == asio::error::operation_aborted || stopping) co_return;
    // Room is made by closing connections that wait on their clients; then
    // the next accept is tried at once.
    if (isShortOfDescriptors(ec)) {
      fileLimit = openFileLimit();
      if (co_await shed(Clock::now()) > 0) continue;
      // Nothing to close: the callers waiting are refused rather than left
      // hanging, and the pause below holds for this case alone.
      refuseQueued();
    }
    if (isTemporary(ec)) {
      const std::string why = "accept error: " + reasonText(ec);
      co_await wait(why);
      continue;
    }
    error_code ignored;
    fatal = base::Error("accept tcp " + endpointText(acceptor.local_endpoint(ignored)) +
                        ": accept: " + reasonText(ec));
    stopAll();
    co_return;
  }
}

// Closes up to a batch of connections waiting on their clients, the idle
// ones first, then those with an unfinished head; each thread closes its own,
// the longest-waiting first. Returns how many were closed, once they are.
asio::awaitable<std::size_t> Server::Impl::shed(Clock::time_point seen) {
  std::vector<std::size_t> idle(trackers.size());
  std::vector<std::size_t> heads(trackers.size());
  std::size_t idleTotal = 0;
  std::size_t headTotal = 0;
  for (std::size_t i = 0; i < trackers.size(); ++i) {
    idle[i] = trackers[i]->idleCount();
    heads[i] = trackers[i]->headCount();
    idleTotal += idle[i];
    headTotal += heads[i];
  }
  if (idleTotal + headTotal == 0) co_return 0;
  // Each thread's share of the batch follows what it holds.
  const std::size_t batch =
      std::clamp(static_cast<std::size_t>(fileLimit) / 16, kShedBatchMin, kShedBatchMax);
  const std::size_t total = idleTotal + headTotal;
  const auto share = [&](std::size_t mine) { return (mine * batch + total - 1) / total; };
  asio::steady_timer done(acceptor->get_executor(), asio::steady_timer::time_point::max());
  std::size_t pending = trackers.size();
  std::size_t closedIdle = 0;
  std::size_t closedHeads = 0;
  asio::io_context& home = *contexts.front();
  for (std::size_t i = 0; i < trackers.size(); ++i) {
    const std::size_t want = share(idle[i] + heads[i]);
    asio::post(*contexts[i], [&, &tracker = *trackers[i], want, seen] {
      const auto closed = tracker.shed(want, seen);
      asio::post(home, [&, closed] {
        closedIdle += closed.first;
        closedHeads += closed.second;
        if (--pending == 0) done.cancel();
      });
    });
  }
  // Every thread answers: the context of a thread only stops with the server.
  while (pending > 0) co_await done.async_wait(kAwait);
  shedIdle += closedIdle;
  shedHeads += closedHeads;
  const Clock::time_point now = Clock::now();
  if ((shedIdle + shedHeads > 0) && now - lastShedLog >= std::chrono::seconds(1)) {
    lastShedLog = now;
    base::logLine("accept: descriptors running short (limit " + std::to_string(fileLimit) +
                  "): closed " + std::to_string(shedIdle) + " idle connections and " +
                  std::to_string(shedHeads) + " with an unfinished request head");
    shedIdle = shedHeads = 0;
  }
  co_return closedIdle + closedHeads;
}

// Takes the spare descriptor's place to accept and close at once the
// connections that wait to be accepted, so that their callers see the end of
// the connection instead of a hang.
void Server::Impl::refuseQueued() {
  if (spare < 0) return;
  ::close(spare);
  spare = -1;
  const int listening = acceptor->native_handle();
  for (int i = 0; i < kRefuseLimit; ++i) {
    const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) break;
    ::close(fd);
  }
  spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

std::size_t Server::Impl::live() const {
  std::size_t n = 0;
  for (const auto& t : trackers) n += t->live();
  return n;
}

// Stops accepting and closes idle connections at once; lets the requests in
// flight finish within the grace; then `last` (the feeds' goodbye) runs, the
// feeds are given a moment to go, and run() returns.
asio::awaitable<void> Server::Impl::stopSequence(std::chrono::milliseconds grace,
                                                 std::function<void()> last) {
  error_code ignored;
  acceptor->close(ignored);
  for (std::size_t i = 0; i < trackers.size(); ++i) {
    asio::post(*contexts[i], [&tracker = *trackers[i]] { tracker.beginStop(); });
  }
  asio::steady_timer tick(*contexts.front());
  const Clock::time_point start = Clock::now();
  // The connections closed at once are counted out by their own threads first.
  tick.expires_after(std::chrono::milliseconds(10));
  co_await tick.async_wait(kAwait);
  report.inFlight = live();
  co_await pollUntil(tick, start + grace, [&] { return live() == 0; });
  report.cutShort = live();
  report.feeds = taken.load(std::memory_order_relaxed);
  if (last) last();
  // A feed sends its close frame and waits a few seconds at most for the
  // client's answer; one that takes longer is not waited for.
  co_await pollUntil(tick, Clock::now() + std::chrono::seconds(4),
                     [&] { return taken.load(std::memory_order_relaxed) == 0; });
  report.feedsLeft = taken.load(std::memory_order_relaxed);
  stopAll();
}

void Server::Impl::runLoop(asio::io_context& context) {
  // Kept running while it has no connection: only stop() ends it.
  auto guard = asio::make_work_guard(context);
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      base::logLine(std::string("web: I/O thread: ") + e.what());
    }
  }
}

void Server::Impl::stopAll() {
  std::lock_guard<std::mutex> guard(startMutex);
  stopped = true;
  for (auto& context : contexts) context->stop();
}

base::Error Server::run(unsigned threads) {
  if (!impl_->acceptor->is_open()) return base::Error("web: run without a listening socket");
  {
    std::lock_guard<std::mutex> guard(impl_->startMutex);
    while (impl_->contexts.size() < std::max(1u, threads)) {
      impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
      impl_->trackers.push_back(
          std::make_unique<Tracker>(*impl_->contexts.back(), impl_->limits, impl_->taken));
      // Its reactor (an epoll, an eventfd and a timerfd) is made now, not by
      // the first connection handed to it.
      asio::steady_timer made(*impl_->contexts.back());
    }
    if (impl_->stopped) {
      for (auto& context : impl_->contexts) context->stop();
    }
  }
  impl_->fileLimit = openFileLimit();
  if (impl_->spare < 0) impl_->spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  asio::co_spawn(*impl_->contexts.front(), impl_->acceptLoop(),
                 [](std::exception_ptr e) { logEscaped(e, "accept loop"); });
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < impl_->contexts.size(); ++i) {
    others.emplace_back([context = impl_->contexts[i].get()] { Impl::runLoop(*context); });
  }
  Impl::runLoop(*impl_->contexts.front());
  for (auto& t : others) t.join();
  return impl_->fatal;
}

void Server::stop() { impl_->stopAll(); }

void Server::stopGracefully(std::chrono::milliseconds grace, std::function<void()> last) {
  if (impl_->stopping.exchange(true)) return;
  asio::co_spawn(*impl_->contexts.front(), impl_->stopSequence(grace, std::move(last)),
                 [](std::exception_ptr e) { logEscaped(e, "stop"); });
}

Server::StopReport Server::stopReport() const { return impl_->report; }

base::Error listenAndServe(std::string_view address, Handler handler, unsigned threads,
                           const Limits& limits) {
  Server server(std::move(handler), limits);
  if (base::Error e = server.listen(address)) return e;
  return server.run(threads);
}

}  // namespace web
