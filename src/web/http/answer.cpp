// The answer side of a connection: status, the head as the server frames
// it, buffered and streamed body bytes, and the refusal of a bad request.

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <span>
#include <string>

#include "base/log.hpp"
#include "web/http/connection.hpp"
#include "web/http/kept_body.hpp"
#include "web/http/sniff.hpp"

namespace web {

namespace asio = boost::asio;
using namespace std::string_view_literals;  // literals appended with their length

void Connection::setStatus(int status) {
  if (takenOver_) {
    base::logLine("status " + std::to_string(status) + " ignored: the connection was taken over");
    return;
  }
  if (status_ != 0) {
    base::logLine("superfluous status " + std::to_string(status) +
                  " ignored: " + std::to_string(status_) + " already set");
    return;
  }
  if (status < 100 || status > 999) {
    base::logLine("invalid status " + std::to_string(status) + " ignored");
    return;
  }
  status_ = status;
}

asio::awaitable<base::Error> Connection::write(std::string_view bytes) {
  if (takenOver_) co_return base::Error(std::string(kTakenOver));
  if (failure_) co_return failure_;
  if (status_ == 0) status_ = 200;
  if (bytes.empty()) co_return base::Error();
  if (!wire::statusAllowsBody(status_)) {
    co_return base::Error("web: status " + std::to_string(status_) + " allows no body");
  }
  if (kept_) {
    // What follows a kept body goes out after it: one buffer holds both.
    body_.append(kept_->bytes);
    kept_.reset();
  }
  if (headMethod_) {
    // Kept only to size and sniff the head; never sent.
    if (headSent_) co_return base::Error();
    body_.append(bytes);
    if (body_.size() <= kBufferLimit) co_return base::Error();
    co_return co_await send({}, false);
  }
  // Once the head is out, a full piece leaves from where it lies.
  if (headSent_ && body_.empty() && bytes.size() >= kBufferLimit) {
    co_return co_await send(bytes, false);
  }
  if (body_.size() + bytes.size() <= kBufferLimit) {
    body_.append(bytes);
    co_return base::Error();
  }
  co_return co_await send(bytes, false);
}

// Held rather than copied where write() would buffer the bytes, sent at once
// where it would send them; everything else is left to write().
asio::awaitable<base::Error> Connection::writeKept(std::shared_ptr<const KeptBody> body) {
  if (!keep(body)) co_return co_await write(body->bytes);
  if (!body) co_return base::Error();
  co_return co_await send(body->bytes, false, body->contentType);
}

// Takes `body` as kept_ where it can be held; true when it was (and `body`
// is empty now), or when it is to be sent at once (too large to hold). False
// leaves it to write().
bool Connection::keep(std::shared_ptr<const KeptBody>& body) {
  if (headMethod_ || kept_ || !body_.empty() || takenOver_ || failure_ || body->bytes.empty() ||
      !wire::statusAllowsBody(status_ == 0 ? 200 : status_)) {
    return false;
  }
  if (status_ == 0) status_ = 200;
  if (body->bytes.size() <= kBufferLimit) kept_ = std::move(body);
  return true;
}

// writeKept() and flush() in one frame; a body held and sent at once
// awaits nothing.
asio::awaitable<base::Error> Connection::answerKept(std::shared_ptr<const KeptBody> body) {
  keptAnswered_ = true;
  if (!takenOver_) setKeptLength(headers_, *body);
  base::Error result;
  if (!keep(body)) {
    result = co_await write(body->bytes);
  } else if (body) {
    result = co_await send(body->bytes, false, body->contentType);
  }
  if (result) co_return result;
  if (flushNow(result)) co_return result;
  co_return co_await completeSend();
}

asio::awaitable<base::Error> Connection::flush() {
  base::Error result;
  if (flushNow(result)) co_return result;
  co_return co_await completeSend();
}

// flush() as far as it goes without waiting; false when completeSend() is
// to send the rest.
bool Connection::flushNow(base::Error& result) {
  if (takenOver_) {
    result = base::Error(std::string(kTakenOver));
    return true;
  }
  if (failure_) {
    result = failure_;
    return true;
  }
  if (status_ == 0) status_ = 200;
  if (headSent_ && body_.empty()) return true;
  return startSend({}, false, {}, result);
}

// The head of the answer into head_. `complete`: the handler has ended and
// the pending body (kept_ or body_) is the whole body. `first`: the body
// bytes that leave first, when they go out with the head unbuffered; `type`
// their content type when it is known already.
void Connection::composeHead(bool complete, std::string_view first, std::string_view type) {
  if (status_ == 0) status_ = 200;
  bodyAllowed_ = wire::statusAllowsBody(status_);
  // A client that waits for an invitation we never sent may still send its
  // body at any time: the connection cannot carry another request.
  if (expectContinue_ && !continueSent_) close_ = true;
  // A stopping server serves no next request on this connection.
  if (tracker_.stopping()) close_ = true;
  const unsigned version = request_.version();

  head_.clear();
  if (status_ == 200) {
    head_.append("HTTP/1.1 200 OK\r\n"sv);
  } else {
    head_.append("HTTP/1.1 "sv);
    wire::appendDecimal(head_, static_cast<unsigned>(status_));
    head_.push_back(' ');
    head_.append(wire::reasonPhrase(status_));
    head_.append("\r\n"sv);
  }

  bool hasDate = false;
  bool hasType = false;
  std::optional<std::uint64_t> declared;
  const auto fields = headers_.fields();
  const auto shapes = headers_.shapes();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& [name, value] = fields[i];
    const Headers::Shape shape = shapes[i];
    switch (shape.kind) {
      case Headers::Kind::contentLength:
        if (declared) continue;
        declared = wire::parseDecimal(value);
        if (!declared) base::logLine("invalid Content-Length \"" + value + "\" ignored");
        continue;
      // The framing of the answer is the server's.
      case Headers::Kind::transferEncoding:
        continue;
      case Headers::Kind::connection:
        if (wire::hasToken(value, "close")) close_ = true;
        continue;
      case Headers::Kind::date:
        hasDate = true;
        break;
      case Headers::Kind::contentType:
        hasType = true;
        break;
      case Headers::Kind::other:
        break;
    }
    if (shape.token && shape.clean) {
      wire::appendCleanField(head_, name, value);
    } else {
      wire::appendField(head_, name, value);
    }
  }
  if (!hasDate) wire::appendCleanField(head_, "Date", wire::currentHttpDate());
  const std::string_view pending = kept_ ? std::string_view(kept_->bytes) : body_;
  if (kept_) type = kept_->contentType;
  if (!pending.empty()) first = pending;
  if (bodyAllowed_ && !hasType && !first.empty()) {
    // The sniffer's types, and the kept ones, are fixed texts of its own.
    wire::appendCleanField(head_, "Content-Type",
                           type.empty() ? sniffContentType(first.substr(0, kSniffLength)) : type);
  }
  if (declared && (bodyAllowed_ || status_ == 304)) {
    if (bodyAllowed_ && !headMethod_) declared_ = declared;
    head_.append("Content-Length: "sv);
    wire::appendDecimal(head_, *declared);
    head_.append("\r\n"sv);
  } else if (bodyAllowed_ && complete) {
    head_.append("Content-Length: "sv);
    wire::appendDecimal(head_, pending.size());
    head_.append("\r\n"sv);
  } else if (bodyAllowed_ && !headMethod_) {
    if (version >= 11) {
      chunked_ = true;
      head_.append("Transfer-Encoding: chunked\r\n"sv);
    } else {
      close_ = true;  // the end of the body is the end of the connection
    }
  }
  if (close_) {
    if (version >= 11) head_.append("Connection: close\r\n"sv);
  } else if (version < 11) {
    head_.append("Connection: keep-alive\r\n"sv);
  }
  head_.append("\r\n"sv);
}

// Starts the gathered write of the head (when not sent yet), the pending
// body (kept_ or body_) and `extra`; `last` ends a chunked body. `extraType`:
// the content type of `extra`, when known. What the socket takes at once
// leaves without a trip through the event loop (no completion to post, no
// wait armed, no frame). True when the write is over, its outcome in
// `result`; false when the rest waits for room: completeSend() sends it.
bool Connection::startSend(std::string_view extra, bool last, std::string_view extraType,
                           base::Error& result) {
  const bool withHead = !headSent_;
  if (withHead) composeHead(last, extra, extraType);
  std::string_view buffered = kept_ ? std::string_view(kept_->bytes) : body_;
  if (headMethod_ || !bodyAllowed_) buffered = extra = {};
  overflow_ = base::Error();
  if (declared_) {
    const std::uint64_t room = *declared_ > bodySent_ ? *declared_ - bodySent_ : 0;
    if (buffered.size() + extra.size() > room) {
      overflow_ = base::Error("web: body longer than its declared Content-Length");
      if (buffered.size() > room) {
        buffered = buffered.substr(0, room);
        extra = {};
      } else {
        extra = extra.substr(0, room - buffered.size());
      }
    }
  }
  payload_ = buffered.size() + extra.size();

  std::size_t count = 0;
  if (withHead) parts_[count++] = asio::buffer(head_);
  if (chunked_ && payload_ > 0) {
    const auto r = std::to_chars(chunkLine_, chunkLine_ + sizeof chunkLine_ - 2, payload_, 16);
    r.ptr[0] = '\r';
    r.ptr[1] = '\n';
    parts_[count++] = asio::buffer(chunkLine_, static_cast<std::size_t>(r.ptr + 2 - chunkLine_));
  }
  if (!buffered.empty()) parts_[count++] = asio::buffer(buffered);
  if (!extra.empty()) parts_[count++] = asio::buffer(extra);
  if (chunked_) {
    if (last) {
      parts_[count++] = payload_ > 0 ? asio::buffer(std::string_view("\r\n0\r\n\r\n"))
                                     : asio::buffer(std::string_view("0\r\n\r\n"));
    } else if (payload_ > 0) {
      parts_[count++] = asio::buffer(std::string_view("\r\n"));
    }
  }
  partCount_ = count;
  boost::system::error_code ec;
  if (count > 0 && !sendNow(ec)) return false;
  result = endSend(ec);
  return true;
}

// Writes what the socket takes now of parts_; false when some is left.
bool Connection::sendNow(boost::system::error_code& ec) {
  std::array<iovec, kMaxParts> iov;
  for (std::size_t i = 0; i < partCount_; ++i) {
    iov[i].iov_base = const_cast<void*>(parts_[i].data());
    iov[i].iov_len = parts_[i].size();
  }
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = partCount_;
  ssize_t n;
  do {
    n = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    return true;
  }
  std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
  const std::span<asio::const_buffer> parts(parts_.data(), partCount_);
  for (asio::const_buffer& part : parts) {
    const std::size_t k = std::min(sent, part.size());
    part += k;
    sent -= k;
  }
  return asio::buffer_size(parts) == 0;
}

// The rest of a write that startSend() began.
asio::awaitable<base::Error> Connection::completeSend() {
  tracker_.wait(*this, Wait::write);
  const auto [ec, written] = co_await asio::async_write(
      socket_, std::span(parts_.data(), partCount_), writeProgress(), kAwait);
  tracker_.done(*this);
  co_return endSend(ec);
}

base::Error Connection::endSend(const boost::system::error_code& ec) {
  base::Error result = overflow_;
  if (ec) {
    broken_ = true;
    failure_ = base::Error("write: " + reasonText(ec));
    result = failure_;
  }
  headSent_ = true;
  bodySent_ += payload_;
  body_.clear();
  kept_.reset();
  return result;
}

asio::awaitable<base::Error> Connection::send(std::string_view extra, bool last,
                                              std::string_view extraType) {
  base::Error result;
  if (startSend(extra, last, extraType, result)) co_return result;
  co_return co_await completeSend();
}

// The end of the answer; false when its last bytes wait for room, and
// completeFinish() ends it.
bool Connection::finishNow() {
  if (failure_) return true;
  if (!headSent_ || chunked_ || !body_.empty() || kept_) {
    base::Error e;
    if (!startSend({}, true, {}, e)) return false;
    endFinish(e);
    return true;
  }
  endFinish(base::Error());
  return true;
}

asio::awaitable<void> Connection::completeFinish() {
  const base::Error e = co_await completeSend();
  endFinish(e);
}

// `e`: what the last send returned.
void Connection::endFinish(const base::Error& e) {
  if (e && !failure_) base::logLine(e.text() + "; the rest was dropped");
  // A body shorter than its declared length leaves the client waiting for
  // the rest: only the end of the connection can tell it.
  if (declared_ && bodySent_ < *declared_) close_ = true;
}

// What was written leaves, framed as a body still to come (chunked, or up to
// the end of the connection), and nothing ends it but the connection's end.
asio::awaitable<void> Connection::endBrokenOff() {
  close_ = true;
  if (failure_ || (headSent_ && body_.empty() && !kept_)) co_return;
  const base::Error e = co_await send({}, false);
  if (e && !failure_) base::logLine(e.text() + "; the rest was dropped");
}

// Answers a request that cannot be served, then ends the connection.
asio::awaitable<void> Connection::refuse(int status) {
  const std::string_view reason = wire::reasonPhrase(status);
  std::string text;
  wire::appendDecimal(text, static_cast<unsigned>(status));
  text.push_back(' ');
  text.append(reason);

  head_.clear();
  head_.append("HTTP/1.1 ");
  head_.append(text);
  head_.append("\r\n");
  wire::appendField(head_, "Date", wire::currentHttpDate());
  head_.append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ");
  wire::appendDecimal(head_, text.size());
  head_.append("\r\n\r\n");
  // The method is known when the request line was read; a HEAD gets no body.
  if (request_.method() != "HEAD") head_.append(text);
  tracker_.wait(*this, Wait::write);
  const auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(head_), writeProgress(), kAwait);
  tracker_.done(*this);
  if (ec) {
    closeNow();
    co_return;
  }
  co_await closeGracefully();
}

}  // namespace web
