#include "web/websocket/feed.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <utility>

#include "web/http/taken_connection.hpp"
#include "web/websocket/detail.hpp"

namespace web {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// How long a closing feed waits for the client's close frame or its end of
// the connection (or, after the client's close, for our answer to go out).
constexpr auto kLinger = std::chrono::seconds(3);
// Bytes read in one go before the thread turns to its other work.
constexpr std::size_t kReadTurn = 64 * 1024;

constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPong = 0xA;

bool wouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

base::Error writeFailure(const error_code& ec) { return base::Error("write: " + ec.message()); }
base::Error readFailure(const error_code& ec) { return base::Error("read: " + ec.message()); }

}  // namespace

Message frameText(std::string_view payload) {
  auto message = std::make_shared<FramedMessage>();
  std::string& out = message->bytes;
  const std::size_t frames =
      std::max<std::size_t>(1, (payload.size() + ws::maxFramePayload - 1) / ws::maxFramePayload);
  out.reserve(payload.size() + frames * 4);
  ws::FrameHeader header;
  ws::Opcode opcode = ws::Opcode::text;
  do {
    const std::size_t n = std::min(payload.size(), ws::maxFramePayload);
    const bool fin = n == payload.size();
    const std::size_t headerSize = ws::encodeFrameHeader(header, fin, opcode, n);
    out.append(reinterpret_cast<const char*>(header.data()), headerSize);
    out.append(payload.data(), n);
    payload.remove_prefix(n);
    opcode = ws::Opcode::continuation;
  } while (!payload.empty());
  // Every frame but the last carries 1024 bytes behind a 4-byte header.
  if (frames > 1) message->frameStride = ws::maxFramePayload + 4;
  return message;
}

struct Feed::Linger {
  explicit Linger(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
};

Feed::Feed(std::unique_ptr<TakenConnection> raw) : raw_(std::move(raw)) {
  // Reads and writes first try the socket directly: a message that fits the
  // socket's buffer, and a read that finds nothing, cost no trip through the
  // event loop.
  error_code ignored;
  raw_->socket.non_blocking(true, ignored);
}

Feed::~Feed() {
  error_code ignored;
  raw_->socket.close(ignored);
}

Feed::Offer Feed::offer(Message message) {
  if (ended_ || closing_) return Offer::ended;
  if (waiting_ || latest_) return Offer::full;
  waiting_ = std::move(message);
  return Offer::taken;
}

Feed::Offer Feed::send(const Message& message) {
  if (ended_ || closing_) return Offer::ended;
  if (waiting_ || latest_) return Offer::full;
  if (writing_ || current_ || !control_.empty() || message->frameStride != 0) {
    waiting_ = message;
    pump();
    return Offer::taken;
  }
  std::size_t done = 0;
  if (writeNow(message->bytes, done) || ended_) return Offer::taken;
  current_ = message;
  sent_ = done;
  writeLater(std::string_view(message->bytes).substr(done), false);
  return Offer::taken;
}

void Feed::prefetchState() const {
  const char* p = reinterpret_cast<const char*>(this);
  for (std::size_t at = 0; at < sizeof(Feed); at += 64) __builtin_prefetch(p + at);
}

void Feed::prefetchSocket() const { __builtin_prefetch(raw_.get()); }

void Feed::refresh(Latest latest) {
  if (ended_ || closing_) return;
  latest_ = latest;
}

void Feed::flush() { pump(); }

void Feed::goAway() {
  if (ended_ || closing_) return;
  startClosing(ws::closeGoingAway);
}

void Feed::queueControl(std::uint8_t opcode, std::string_view payload) {
  control_.clear();
  control_.push_back(static_cast<char>(0x80 | opcode));
  control_.push_back(static_cast<char>(payload.size()));
  control_.append(payload);
}

void Feed::startLinger() {
  if (linger_) return;
  linger_ = std::make_unique<Linger>(raw_->socket.get_executor());
  linger_->timer.expires_after(kLinger);
  linger_->timer.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->finish({});
  });
}

void Feed::startClosing(std::uint16_t code) {
  if (closing_) return;
  closing_ = true;
  waiting_.reset();
  latest_ = nullptr;
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  queueControl(kClose, std::string_view(payload, 2));
  startLinger();
  pump();
}

void Feed::take(std::string_view bytes) {
  using Kind = ws::ReadEvent::Kind;
  while (!discard_ && !peerClosed_ && !ended_) {
    const ws::ReadEvent e = reader_.next(bytes);
    switch (e.kind) {
      case Kind::none:
        return;
      case Kind::message:
      case Kind::pong:
        break;
      case Kind::ping:
        if (!closing_) {
          // Only the latest ping still waiting is answered (RFC 6455, 5.5.3).
          queueControl(kPong, e.payload);
          pump();
        }
        break;
      case Kind::close:
        peerClosed_ = true;
        if (closeSent_) {
          finish({});  // the answer to ours
          return;
        }
        if (!closing_) {
          closing_ = true;
          waiting_.reset();
          latest_ = nullptr;
          // The client's code back, or none when it sent none.
          queueControl(kClose, e.payload.substr(0, std::min<std::size_t>(e.payload.size(), 2)));
          startLinger();
        }
        pump();
        return;
      case Kind::protocolError:
        discard_ = true;
        if (!failure_) failure_ = base::Error("read: the client broke the WebSocket protocol");
        startClosing(ws::closeProtocolError);
        return;
      case Kind::invalidText:
        discard_ = true;
        if (!failure_) failure_ = base::Error("read: the client's text is not UTF-8");
        startClosing(ws::closeInvalidText);
        return;
      case Kind::tooBig:
        discard_ = true;
        if (!failure_) {
          failure_ = base::Error("read: the client's message is over " +
                                 std::to_string(ws::maxClientMessage) + " bytes");
        }
        startClosing(ws::closeTooBig);
        return;
    }
  }
}

Feed::Drained Feed::readAvailable() {
  // On the thread's stack, not the feed's: an idle feed holds no buffer.
  std::array<char, 4096> buffer;
  std::size_t total = 0;
  for (;;) {
    error_code ec;
    const std::size_t n = raw_->socket.read_some(asio::buffer(buffer), ec);
    if (wouldBlock(ec)) return Drained::wait;
    if (ec) {
      // Once a close frame is on its way, the end of the connection is the
      // expected end of the feed.
      finish(closing_ ? base::Error() : readFailure(ec));
      return Drained::ended;
    }
    take(std::string_view(buffer.data(), n));
    if (ended_) return Drained::ended;
    // After the client's close frame nothing more is read.
    if (peerClosed_) return Drained::wait;
    total += n;
    if (total >= kReadTurn) return Drained::more;
  }
}

bool Feed::writeNow(std::string_view bytes, std::size_t& done) {
  error_code ec;
  done = raw_->socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  if (wouldBlock(ec)) {
    ec = {};
    done = 0;
  }
  if (ec) {
    finish(writeFailure(ec));
    return false;
  }
  return done == bytes.size();
}

void Feed::writeLater(std::string_view bytes, bool control) {
  writing_ = true;
  writingControl_ = control;
  asio::async_write(raw_->socket, asio::buffer(bytes.data(), bytes.size()),
                    [self = shared_from_this()](const error_code& ec, std::size_t n) {
                      self->writing_ = false;
                      if (self->ended_) return;
                      if (ec) {
                        self->finish(writeFailure(ec));
                        return;
                      }
                      self->written(n);
                    });
}

void Feed::written(std::size_t n) {
  if (writingControl_) {
    writingControl_ = false;
    controlSent();
  } else {
    sent_ += n;
    if (sent_ == current_->bytes.size()) current_.reset();
  }
  pump();
}

void Feed::controlSent() {
  const bool wasClose = (static_cast<unsigned char>(controlOut_[0]) & 0x0F) == kClose;
  std::string().swap(controlOut_);
  if (!wasClose) return;
  closeSent_ = true;
  if (peerClosed_) {
    finish({});
    return;
  }
  // The client answers our close and then ends the connection.
  error_code ignored;
  raw_->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// Writes until a write would wait (it then goes on from its completion) or
// nothing is left. Control frames go between messages only, never between
// the frames of one.
void Feed::pump() {
  while (!writing_ && !ended_) {
    if (current_) {
      const std::string& bytes = current_->bytes;
      const std::string_view rest(bytes.data() + sent_, bytes.size() - sent_);
      if (current_->frameStride == 0) {
        std::size_t done = 0;
        if (!writeNow(rest, done)) {
          if (ended_) return;
          sent_ += done;
          writeLater(rest.substr(done), false);
          return;
        }
        current_.reset();
        continue;
      }
      // A long message: one frame per write, each through the event loop,
      // so that a long list to a fast reader leaves the thread to its
      // requests between frames.
      const std::size_t stride = current_->frameStride;
      const std::size_t end = std::min(bytes.size(), (sent_ / stride + 1) * stride);
      writeLater(rest.substr(0, end - sent_), false);
      return;
    }
    if (!control_.empty()) {
      controlOut_ = std::move(control_);
      std::string().swap(control_);
      std::size_t done = 0;
      if (writeNow(controlOut_, done)) {
        controlSent();
        continue;
      }
      if (ended_) return;
      writeLater(std::string_view(controlOut_).substr(done), true);
      return;
    }
    if (closing_) return;
    if (!waiting_ && latest_) {
      const Latest latest = std::exchange(latest_, nullptr);
      waiting_ = latest();
    }
    if (!waiting_) return;
    current_ = std::move(waiting_);
    sent_ = 0;
  }
}

void Feed::finish(base::Error failure) {
  if (ended_) return;
  ended_ = true;
  if (!failure_) failure_ = std::move(failure);
  waiting_.reset();
  latest_ = nullptr;
  error_code ignored;
  if (closeSent_ && peerClosed_) {
    raw_->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  // Ends the wait for readiness and any write still under way.
  raw_->socket.close(ignored);
  if (linger_) linger_->timer.cancel();
}

asio::awaitable<base::Error> Feed::run() {
  const auto self = shared_from_this();
  const asio::any_io_executor executor = raw_->socket.get_executor();
  pump();  // what was offered during the handshake
  while (!ended_) {
    if (peerClosed_) {
      // Nothing more is read: the answer to the client's close goes out, or
      // the linger ends the feed.
      co_await linger_->timer.async_wait(kAwait);
      finish({});
      break;
    }
    const Drained drained = readAvailable();
    if (drained == Drained::ended) break;
    if (drained == Drained::more) {
      co_await asio::post(executor, asio::use_awaitable);
      continue;
    }
    if (peerClosed_) continue;
    // Only after a read found nothing: the reactor reports readiness once
    // per change, so a wait with bytes unread could wait for ever.
    auto [ec] = co_await raw_->socket.async_wait(asio::ip::tcp::socket::wait_read, kAwait);
    if (ec && !ended_) finish(readFailure(ec));
  }
  co_return failure_;
}

}  // namespace web
