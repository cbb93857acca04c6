/*
 * Sends a request body in chunked coding while the answer is being read. startUpload() spawns a
 * coroutine that takes the body piece by piece and passes each piece through sendAll(). The task
 * leaves its failure in the shared Upload, then clears running and cancels ended; the other side
 * stops it through abandoned. Plain fields suffice because both run on one event loop.
 */
#include "web/client/upload.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <span>
#include <string_view>

namespace web::client_detail {
namespace {

using base::BodyRead;

asio::awaitable<void> sendBody(std::shared_ptr<Conn> conn, std::shared_ptr<Upload> up,
                               std::string head, base::BodySource& body) {
  if (!conn->sendBuffer) conn->sendBuffer.reset(new char[kBufferSize]);
  char* data = conn->sendBuffer.get();
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLast = "0\r\n\r\n";
  std::string_view pendingHead = head;  // sent with the first piece
  try {
    for (;;) {
      BodyRead piece = co_await body.readSome(std::span<char>(data, kBufferSize));
      // The other side may have given up while the task was suspended, so the flag is tested after
      // each wait, before the result is acted on.
      if (up->abandoned) break;
      if (piece.error) {
        up->bodyError = piece.error.text();
        boost::system::error_code ignored;
        conn->socket().cancel(ignored);
        break;
      }
      char sizeLine[24];
      std::array<asio::const_buffer, 4> parts;
      parts[0] = asio::buffer(pendingHead);
      if (piece.size == 0) {
        parts[1] = asio::buffer(kLast);
      } else {
        // A piece of 4096 bytes goes out as "1000\r\n", the data and "\r\n". Sixteen hex digits,
        // the line end and the terminator fit the array.
        int n = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", piece.size);
        parts[1] = asio::buffer(sizeLine, static_cast<std::size_t>(n));
        parts[2] = asio::buffer(data, piece.size);
        parts[3] = asio::buffer(kCrlf);
      }
      boost::system::error_code ec = co_await sendAll(conn->socket(), parts);
      if (up->abandoned) break;
      // The service may have answered, and closed, before it took the whole
      // body: its answer still counts.
      if (ec) {
        up->writeCause = "write: " + lowerText(ec.message());
        break;
      }
      if (piece.size == 0) break;
      pendingHead = {};
    }
  } catch (const std::exception& e) {
    if (!up->abandoned && up->bodyError.empty()) up->bodyError = e.what();
  }
  // The order matters: the connection is let go first, and running is false before the timer wakes
  // a waiter that tests it.
  conn.reset();
  up->running = false;
  up->ended.cancel();
}

}  // namespace

asio::awaitable<boost::system::error_code> sendAll(asio::ip::tcp::socket& socket,
                                                   std::array<asio::const_buffer, 4>& parts) {
  std::array<iovec, 4> iov;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    iov[i].iov_base = const_cast<void*>(parts[i].data());
    iov[i].iov_len = parts[i].size();
  }
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = iov.size();
  ssize_t n;
  do {
    n = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    co_return boost::system::error_code(errno, boost::system::system_category());
  }
  std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
  // Skips what has gone: of parts of 100, 6, 4096 and 2 bytes with 150 sent, 0, 0, 4052 and 2
  // bytes remain.
  for (asio::const_buffer& part : parts) {
    std::size_t k = std::min(sent, part.size());
    part += k;
    sent -= k;
  }
  if (asio::buffer_size(parts) == 0) co_return boost::system::error_code();
  auto [ec, written] = co_await asio::async_write(socket, parts, kUse);
  co_return ec;
}

void startUpload(std::shared_ptr<Conn> conn, std::shared_ptr<Upload> upload, std::string head,
                 base::BodySource& body) {
  // Executor and slot are fetched before the moves below empty the pointers. The body is held by
  // reference and must outlive the task's use of it.
  auto ex = conn->socket().get_executor();
  auto slot = upload->stop.slot();
  // The completion handler keeps the signal its slot belongs to alive.
  auto done = [keep = upload](std::exception_ptr) {};
  asio::co_spawn(ex, sendBody(std::move(conn), std::move(upload), std::move(head), body),
                 asio::bind_cancellation_slot(slot, std::move(done)));
}

void dropUpload(Conn& conn, Upload& up) {
  if (!up.running || up.abandoned) return;
  // Set before the cancellations, so that the task finds it when they wake it. Cancelling the
  // socket also ends a pending read of the answer.
  up.abandoned = true;
  boost::system::error_code ignored;
  conn.socket().cancel(ignored);
  up.stop.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> abandonUpload(Conn& conn, std::shared_ptr<Upload> up) {
  dropUpload(conn, *up);
  // Testing first covers a task that ended before anyone waited. The expiry is out of reach, so
  // the wait ends by the task's cancel.
  while (up->running) {
    up->ended.expires_at(asio::steady_timer::time_point::max());
    co_await up->ended.async_wait(kUse);
  }
}

}  // namespace web::client_detail
