/*
 * Opens a TCP connection under one time limit and reports failure as text in the result, where an
 * empty cause means connected. A literal address is tried directly, waiting on the event loop only
 * if the connect stays pending. A host name goes through a lookup, and its endpoints are tried in
 * turn until one accepts. Both paths start the connect without blocking, read its outcome from the
 * socket, and set the socket options only after success.
 */
#include "web/client/dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "web/client/common.hpp"

namespace web::client_detail {
namespace {

using tcp = asio::ip::tcp;

// IPv6 needs brackets to keep its colons apart from the port's: ::1 with port 80 gives [::1]:80.
std::string endpointText(const tcp::endpoint& ep) {
  std::string address = ep.address().to_string();
  if (ep.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(ep.port());
}

// Errors are ignored, since the connection works without these options. Probing starts after 30
// idle seconds and repeats every 30.
void tune(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  int seconds = kKeepAliveSeconds;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// SO_ERROR holds the result of a finished non-blocking connect; 0 becomes an error code that tests
// false, meaning connected.
boost::system::error_code connectOutcome(tcp::socket& socket) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return boost::system::error_code(err, boost::system::system_category());
}

// Starts a connect and tells whether its outcome is known at once (in `ec`):
// a loopback service accepts before the event loop would be asked.
bool connectNow(tcp::socket& socket, const tcp::endpoint& ep, boost::system::error_code& ec) {
  ec = {};
  // Must come before connect, which would otherwise block the thread and every coroutine on it.
  socket.non_blocking(true, ec);
  if (ec) return true;
  int r;
  do {
    r = ::connect(socket.native_handle(), ep.data(), static_cast<socklen_t>(ep.size()));
  } while (r != 0 && errno == EINTR);
  if (r == 0) return true;
  if (errno != EINPROGRESS) {
    ec.assign(errno, boost::system::system_category());
    return true;
  }
  // A zero timeout only peeks. If nothing is ready, the caller has to wait for writability and
  // then call connectOutcome itself.
  pollfd p{socket.native_handle(), POLLOUT, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  ec = connectOutcome(socket);
  return true;
}

asio::awaitable<boost::system::error_code> connectTo(tcp::socket& socket, const tcp::endpoint& ep) {
  boost::system::error_code ec;
  if (connectNow(socket, ep, ec)) co_return ec;
  // A socket turns writable when its connect fails as well as when it succeeds, so the wait alone
  // proves nothing.
  auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, kUse);
  if (wec) co_return wec;
  co_return connectOutcome(socket);
}

asio::awaitable<Dialed> dialEndpoints(const std::string& host, const std::string& port) {
  auto ex = co_await asio::this_coro::executor;
  Dialed out{tcp::socket(ex), {}};
  std::vector<tcp::endpoint> endpoints;
  // More than five characters gives 65536, just past the valid range, so the check below rejects
  // it; "99999" is parsed and rejected there too.
  unsigned long portNumber = port.size() <= 5 ? std::strtoul(port.c_str(), nullptr, 10) : 65536;
  if (portNumber > 65535) {
    out.cause = "dial tcp: address " + port + ": invalid port";
    co_return out;
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(address, static_cast<unsigned short>(portNumber));
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] =
        co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, kUse);
    if (rec) {
      out.cause = "dial tcp: lookup " + host + ": " +
                  (rec == asio::error::host_not_found ? std::string("no such host")
                                                      : lowerText(rec.message()));
      co_return out;
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  for (const tcp::endpoint& ep : endpoints) {
    // Each endpoint gets a fresh socket, as the family may differ and a failed one is not reused.
    out.socket.close(ec);
    out.socket.open(ep.protocol(), ec);
    if (ec) {
      out.cause = "dial tcp " + endpointText(ep) + ": socket: " + lowerText(ec.message());
      continue;
    }
    boost::system::error_code cec = co_await connectTo(out.socket, ep);
    if (!cec) {
      tune(out.socket);
      // Drops the text left by an endpoint that failed earlier, or this success would read as a
      // failure.
      out.cause.clear();
      out.v6 = ep.address().is_v6();
      co_return out;
    }
    out.cause = "dial tcp " + endpointText(ep) + ": connect: " + lowerText(cec.message());
    // Cancelled because the time limit won the race in dial, so the remaining endpoints are not
    // tried.
    if (cec == asio::error::operation_aborted) break;
  }
  if (endpoints.empty()) out.cause = "dial tcp: lookup " + host + ": no such host";
  out.socket.close(ec);
  co_return out;
}

}  // namespace

asio::awaitable<Dialed> dial(const Url& peer) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  const std::string port = peer.port.empty() ? std::string("80") : peer.port;
  const std::string timedOut = "dial tcp " + peer.hostPort() + ": i/o timeout";
  // The clock starts here, so a fallback to dialEndpoints gets what is left of the limit, not a
  // new one.
  asio::steady_timer limit(ex, kConnectLimit);

  // A literal address is dialled here, where a connect that completes at once
  // needs neither the timer nor the group that races it.
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(peer.host, ec);
  const unsigned long portNumber =
      port.size() <= 5 ? std::strtoul(port.c_str(), nullptr, 10) : 65536;
  // Names, ports out of range and sockets that fail to open fall through to dialEndpoints, which
  // words those errors.
  if (!ec && portNumber <= 65535) {
    const tcp::endpoint ep(address, static_cast<unsigned short>(portNumber));
    Dialed out{tcp::socket(ex), {}};
    out.socket.open(ep.protocol(), ec);
    if (!ec) {
      if (!connectNow(out.socket, ep, ec)) {
        auto waited = co_await (out.socket.async_wait(tcp::socket::wait_write, kUse) ||
                                limit.async_wait(kUse));
        // The index follows the operands' order, so 1 is the timer. kUse returns errors as values,
        // so a failed wait also ends the race, as index 0.
        if (waited.index() == 1) {
          out.socket.close(ec);
          co_return Dialed{tcp::socket(ex), timedOut};
        }
        const auto [wec] = std::get<0>(waited);
        ec = wec ? wec : connectOutcome(out.socket);
      }
      if (!ec) {
        tune(out.socket);
        out.v6 = ep.address().is_v6();
        co_return out;
      }
      out.cause = "dial tcp " + endpointText(ep) + ": connect: " + lowerText(ec.message());
      out.socket.close(ec);
      co_return out;
    }
  }

  // Here the limit covers the lookup and all endpoints together; whichever side loses is
  // cancelled.
  auto result = co_await (dialEndpoints(peer.host, port) || limit.async_wait(kUse));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return Dialed{tcp::socket(ex), timedOut};
}

}  // namespace web::client_detail
