#pragma once

// The idle pool: connections kept for reuse between exchanges, by address.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/client/common.hpp"

namespace web::client_detail {

// A connection to a service or proxy, with what it keeps from one exchange
// to the next. Its socket stays registered with the event loop of the
// thread that used it last.
struct Conn {
  explicit Conn(asio::ip::tcp::socket s) : socket_(std::move(s)) {}

  asio::ip::tcp::socket& socket() { return *socket_; }

  // Empty while parked loose: its event loop has gone.
  std::optional<asio::ip::tcp::socket> socket_;
  std::string key;  // hostPort(), or "proxy " + the proxy's
  bool v6 = false;
  boost::beast::flat_buffer buffer;    // empty whenever the connection is idle
  std::unique_ptr<char[]> sendBuffer;  // for request bodies, made on first use
};

// Idle connections, at most kIdleTotal in all and kIdlePerAddress for one
// key, each closed after kIdleLimit. Safe for use from every thread.
// An idle connection stays registered with the event loop of the thread
// that parked it, so that taking it up there costs no system call.
class Pool {
 public:
  // The most recently parked usable connection for `key`, or null. One that
  // the thread running `ex` parked comes first: it needs no new registration
  // with the event loop; one parked elsewhere is moved onto `ex`. One the
  // service has closed or written to meanwhile is dropped (a system call
  // each): bytes it sent while idle answer no request.
  std::shared_ptr<Conn> take(std::string_view key, const asio::any_io_executor& ex);

  // Parks a connection whose exchange ended cleanly. When the pool is full
  // the connection parked longest ago makes room.
  void put(std::shared_ptr<Conn> conn);

  std::size_t size();

  // Takes the connections parked by `context`, which is going away, off its
  // event loop; they stay parked as bare descriptors.
  void loosen(asio::execution_context* context);

 private:
  struct Idle {
    std::shared_ptr<Conn> conn;
    asio::execution_context* home;  // null when loose
    int fd;                         // of a loose one
    Clock::time_point since;
  };

  void sweep();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Idle> idle_;  // in the order they were parked
  bool sweeper_ = false;
};

// The process-wide pool.
Pool& pool();

}  // namespace web::client_detail
