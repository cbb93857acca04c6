#pragma once

// Reads what a socket holds right now, without waiting: a body that is
// already there is copied without a trip through the event loop (and the
// hand-over to another I/O thread that would come with it).

#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>

namespace base {

// Bytes read (ec clear), or 0 with ec set: would_block when nothing is
// there yet, eof when the peer has closed, the system's error otherwise.
inline std::size_t receiveNow(int fd, char* data, std::size_t size, boost::system::error_code& ec) {
  for (;;) {
    const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ec = boost::asio::error::would_block;
    } else {
      ec.assign(errno, boost::system::system_category());
    }
    return 0;
  }
}

}  // namespace base
