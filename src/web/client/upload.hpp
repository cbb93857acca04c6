#pragma once

// The request body on its way to the service: a task of its own, so that
// the answer is read and copied to the caller while the body still goes up.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>

#include "base/body_source.hpp"
#include "web/client/pool.hpp"

namespace web::client_detail {

// What the answer and the task sending its request's body know of each
// other. Both run on the same event loop.
struct Upload {
  explicit Upload(const asio::any_io_executor& ex) : ended(ex) {}

  bool running = true;
  bool abandoned = false;    // the answer is done with it: stop at the next step
  std::string bodyError;     // the incoming body failed: so does the exchange
  std::string writeCause;    // the service stopped taking the body
  asio::steady_timer ended;  // cancelled as the task ends
  // Cancels the read of the incoming body that the task may be waiting in.
  asio::cancellation_signal stop;

  // Whether the body went out whole.
  bool complete() const {
    return !running && !abandoned && bodyError.empty() && writeCause.empty();
  }
};

// Writes `parts` whole. What the socket takes at once leaves without a trip
// through the event loop; only the rest waits for room.
asio::awaitable<boost::system::error_code> sendAll(asio::ip::tcp::socket& socket,
                                                   std::array<asio::const_buffer, 4>& parts);

// Starts the task that sends `head` and then `body` in chunked coding on
// `conn`. A failure of the body cancels what waits on the socket, so that a
// read of the answer learns of it at once.
void startUpload(std::shared_ptr<Conn> conn, std::shared_ptr<Upload> upload, std::string head,
                 base::BodySource& body);

// Stops the task at once (a write that waits for room, or a read of the
// incoming body that waits for the caller, is cancelled) and waits until it
// has stopped.
asio::awaitable<void> abandonUpload(Conn& conn, std::shared_ptr<Upload> upload);

// The same without waiting: the task ends on its own soon after.
void dropUpload(Conn& conn, Upload& upload);

}  // namespace web::client_detail
