#pragma once

// The idle pool: connections kept for reuse between exchanges, by address.

#include <boost/beast/core/flat_buffer.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/client/common.hpp"

namespace web::client_detail {

// What a connection keeps from one exchange to the next. An idle connection
// is held as a bare descriptor, bound to no executor, so that any task on any
// io_context can take it up.
struct Conn {
  std::string key;
  bool v6 = false;
  boost::beast::flat_buffer buffer;    // empty whenever the connection is idle
  std::unique_ptr<char[]> sendBuffer;  // for request bodies, made on first use
};

class Pool {
 public:
  struct Taken {
    int fd = -1;
    std::unique_ptr<Conn> conn;
  };

  // The most recently parked connection for `key` that is still usable. It
  // is looked at after leaving the lock: that takes a system call.
  Taken take(std::string_view key);

  // Whether a connection for `key` would be kept now; one that would not is
  // closed as it is, without first being taken off the event loop.
  bool hasRoom(std::string_view key);

  void put(int fd, std::unique_ptr<Conn> conn);

 private:
  struct Idle {
    int fd;
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };

  std::optional<Idle> takeLast(std::string_view key);
  static bool quiet(int fd);
  void sweep();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Idle> idle_;
  bool sweeper_ = false;
};

// The process-wide pool.
Pool& pool();

}  // namespace web::client_detail
