// The listener: binds the address, runs one io_context per I/O thread and
// hands each accepted connection to the contexts in turn.

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "web/http/connection.hpp"
#include "web/http/server.hpp"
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

std::string endpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

// One io_context per I/O thread, each run by its thread alone: a connection
// lives on one context from accept to close, so its handlers never need a
// strand and its completions never wake another thread. The acceptor hands
// connections to the contexts in turn.
struct Server::Impl {
  explicit Impl(Handler h) : handler(std::move(h)) {}

  asio::awaitable<void> acceptLoop();
  static void runLoop(asio::io_context& context);
  static std::vector<std::unique_ptr<asio::io_context>> oneContext() {
    std::vector<std::unique_ptr<asio::io_context>> v;
    v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }
  void stopAll();

  // Declared before the contexts: connections still pending when a context
  // goes use the handler while they are destroyed.
  Handler handler;
  std::vector<std::unique_ptr<asio::io_context>> contexts = oneContext();
  tcp::acceptor acceptor{*contexts.front()};
  std::atomic<unsigned short> port{0};
  base::Error fatal;
  // Guards the contexts' number against stop() during run()'s start.
  std::mutex startMutex;
  bool stopped = false;
};
Server::Server(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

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

  auto& acceptor = impl_->acceptor;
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
  asio::steady_timer timer(acceptor.get_executor());
  std::size_t next = 0;
  const auto hand = [&](tcp::socket socket) {
    asio::io_context& home = *contexts[next];
    next = (next + 1) % contexts.size();
    asio::co_spawn(home, serveConnection(std::move(socket), handler),
                   [](std::exception_ptr e) { logEscaped(e, "connection"); });
  };
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(*contexts[next], kAwait);
    if (!ec) {
      pause = milliseconds{0};
      hand(std::move(socket));
      // What queued meanwhile is taken at once, without a trip through the
      // event loop per connection; any failure is met again by the wait.
      for (error_code more; !more;) {
        tcp::socket queued = acceptor.accept(*contexts[next], more);
        if (!more) hand(std::move(queued));
      }
      continue;
    }
    if (ec == asio::error::operation_aborted) co_return;
    if (isTemporary(ec)) {
      pause = pause.count() == 0 ? milliseconds{5} : std::min(pause * 2, milliseconds{1000});
      base::logLine("accept error: " + reasonText(ec) + "; retrying in " + pauseText(pause));
      timer.expires_after(pause);
      co_await timer.async_wait(kAwait);
      continue;
    }
    error_code ignored;
    fatal = base::Error("accept tcp " + endpointText(acceptor.local_endpoint(ignored)) +
                        ": accept: " + reasonText(ec));
    stopAll();
    co_return;
  }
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
  if (!impl_->acceptor.is_open()) return base::Error("web: run without a listening socket");
  {
    std::lock_guard<std::mutex> guard(impl_->startMutex);
    while (impl_->contexts.size() < std::max(1u, threads)) {
      impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
      // Its reactor (an epoll, an eventfd and a timerfd) is made now, not by
      // the first connection handed to it.
      asio::steady_timer made(*impl_->contexts.back());
    }
    if (impl_->stopped) {
      for (auto& context : impl_->contexts) context->stop();
    }
  }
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

base::Error listenAndServe(std::string_view address, Handler handler, unsigned threads) {
  Server server(std::move(handler));
  if (base::Error e = server.listen(address)) return e;
  return server.run(threads);
}

}  // namespace web
