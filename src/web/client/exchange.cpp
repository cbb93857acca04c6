#include "web/client/exchange.hpp"

#include <algorithm>
#include <boost/asio/defer.hpp>
#include <boost/beast/http/error.hpp>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/receive_now.hpp"

namespace web::client_detail {

namespace beast = boost::beast;
namespace http = beast::http;

Answer::~Answer() {
  if (upload_ && upload_->running) {
    // Not finished: the task stops and lets the connection go; it is not
    // reused.
    dropUpload(*conn_, *upload_);
    return;
  }
  if (!reusable()) return;
  // A chunked answer grows the buffer; an idle connection keeps only the
  // room for the next head.
  if (conn_->buffer.capacity() > kHeadRead) conn_->buffer.shrink_to_fit();
  pool().put(std::move(conn_));
}

// Not a coroutine itself, so that a piece costs only the frames of the read
// below it, which Asio's per-thread cache recycles.
asio::awaitable<base::BodyRead> Answer::readSome(std::span<char> buffer) {
  if (gzip_) return readInflated(buffer);
  return readRaw(buffer.data(), buffer.size());
}

// A service that has answered whole and no longer takes the body gets no
// more of it; its connection is then done with.
asio::awaitable<void> Answer::finish() {
  if (!upload_ || !upload_->running) co_return;
  broken_ = true;
  co_await abandonUpload(*conn_, upload_);
}

std::string_view Answer::location() const { return parser_->location(); }

asio::awaitable<std::string> Answer::send(std::string_view head, base::BodySource* body,
                                          bool isHead, bool& answerBegun) {
  std::string writeCause;
  if (body == nullptr) {
    std::array<asio::const_buffer, 4> parts{asio::buffer(head)};
    boost::system::error_code ec = co_await sendAll(conn_->socket(), parts);
    if (ec) {
      broken_ = true;
      writeCause = "write: " + lowerText(ec.message());
    }
  } else {
    upload_ = std::make_shared<Upload>(conn_->socket().get_executor());
    startUpload(conn_, upload_, std::string(head), *body);
  }
  std::string readFailure = co_await readHead(isHead, answerBegun);
  if (readFailure.empty() && !uploadFailed()) co_return std::string();
  broken_ = true;
  if (upload_) {
    co_await abandonUpload(*conn_, upload_);
    if (!upload_->bodyError.empty()) co_return upload_->bodyError;
    writeCause = upload_->writeCause;
  }
  co_return writeCause.empty() ? readFailure : writeCause;
}

// Reads and drops a little of the body, so that a short one leaves its
// connection reusable.
asio::awaitable<void> Answer::discard() {
  std::array<char, 1024> sink;
  for (std::size_t total = 0; total <= kDrainLimit;) {
    BodyRead r = co_await readRaw(sink.data(), sink.size());
    if (r.error || r.size == 0) break;
    total += r.size;
  }
}

std::optional<std::uint64_t> Answer::declaredLength() const {
  if (!parser_) return std::nullopt;
  const auto length = parser_->content_length();
  if (!length) return std::nullopt;
  return *length;
}

bool Answer::reusable() const {
  return !broken_ && failure_.empty() && parser_ && bodyDone_ && parser_->keep_alive() &&
         !parser_->upgrade() && conn_ && conn_->buffer.size() == 0 && conn_->socket().is_open() &&
         (!upload_ || upload_->complete());
}

asio::awaitable<std::string> Answer::readHead(bool isHead, bool& answerBegun) {
  Conn& c = *conn_;
  for (int informational = 0;; ++informational) {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    if (isHead) parser_->skip(true);
    boost::system::error_code ec;
    for (;;) {
      if (c.buffer.size() > 0) {
        c.buffer.consume(parser_->put(c.buffer.data(), ec));
        if (ec == http::error::need_more) ec = {};
        if (ec || parser_->is_header_done()) break;
      }
      ec = co_await receiveHead();
      if (ec == asio::error::eof) {
        ec = parser_->got_some() ? http::error::partial_message : http::error::end_of_stream;
      }
      if (ec) break;
    }
    if (ec) {
      answerBegun = answerBegun || parser_->got_some() || c.buffer.size() > 0;
      co_return readCause(ec);
    }
    answerBegun = true;
    int s = parser_->status();
    if (s < 100 || s >= 200 || s == 101) break;
    if (informational + 1 > kMaxInformational) co_return "too many 1xx informational answers";
  }
  // Passed on, its bytes would reach the caller still coded.
  if (!parser_->otherCoding().empty()) {
    broken_ = true;
    co_return "unsupported transfer encoding: " + quoted(parser_->otherCoding());
  }
  if (!isHead && parser_->gzip()) gzip_ = std::make_unique<Inflater>();
  beginBody();
  co_return std::string();
}

// The answer takes the service a moment: the work already waiting on this
// thread goes first, twice (the second time behind what the event loop
// found meanwhile), so that the read more often finds the answer there
// instead of coming back empty. Measured at 64 callers on 4 threads: empty
// reads of the answer 0.6 per forward after one pass, 0.3 after two, 0.25
// after three.
asio::awaitable<boost::system::error_code> Answer::receiveHead() {
  Conn& c = *conn_;
  for (int pass = 0; pass < kHeadPasses && c.buffer.size() == 0; ++pass) {
    co_await asio::defer(c.socket().get_executor(), asio::use_awaitable);
  }
  // A body that failed meanwhile cancelled no read (none was under way);
  // no answer is to come for a request that may never have gone out.
  if (uploadFailed()) co_return asio::error::operation_aborted;
  auto room = c.buffer.prepare(std::max(kHeadRead, c.buffer.size()));
  auto [ec, n] = co_await c.socket().async_read_some(room, kUse);
  c.buffer.commit(n);
  co_return ec;
}

bool Answer::uploadFailed() { return upload_ && !upload_->bodyError.empty(); }

// The parser has read the head. A sized or close-delimited body is then
// read straight into the caller's buffer; only a chunked one goes through
// the parser, which removes the framing.
void Answer::beginBody() {
  if (parser_->is_done()) {
    bodyDone_ = true;
  } else if (parser_->chunked()) {
    framing_ = Framing::chunked;
    parser_->eager(true);  // as many chunks per pass as the buffer takes
  } else if (auto left = parser_->content_length_remaining()) {
    framing_ = Framing::sized;
    remaining_ = *left;
  } else {
    framing_ = Framing::untilClose;
  }
}

// A failed incoming body is the cause of whatever fails after it.
void Answer::fail(std::string cause) {
  broken_ = true;
  failure_ = uploadFailed() ? upload_->bodyError : std::move(cause);
}

// What the socket holds now, without waiting: a body that arrives faster
// than it is copied is read without a trip through the event loop, which
// would hand the task to another I/O thread for every piece.
std::size_t Answer::receiveNow(char* data, std::size_t size, boost::system::error_code& ec) {
  return base::receiveNow(conn_->socket().native_handle(), data, size, ec);
}

// At least one byte, or end of stream, or the socket's error.
asio::awaitable<std::size_t> Answer::receive(char* data, std::size_t size,
                                             boost::system::error_code& ec) {
  std::size_t n = receiveNow(data, size, ec);
  if (ec != asio::error::would_block) co_return n;
  if (beforeWait_) co_await beforeWait_();
  auto [rec, got] = co_await conn_->socket().async_read_some(asio::buffer(data, size), kUse);
  ec = rec;
  co_return got;
}

std::size_t Answer::takeBuffered(char* data, std::size_t size) {
  std::size_t n = std::min(size, conn_->buffer.size());
  if (n == 0) return 0;
  std::memcpy(data, conn_->buffer.data().data(), n);
  conn_->buffer.consume(n);
  return n;
}

asio::awaitable<base::BodyRead> Answer::readRaw(char* data, std::size_t size) {
  if (failure_.empty() && uploadFailed()) fail({});
  if (!failure_.empty()) co_return BodyRead{0, base::Error(failure_)};
  if (size == 0 || bodyDone_) co_return BodyRead{};
  if (framing_ == Framing::chunked) co_return co_await readChunked(data, size);
  if (framing_ == Framing::sized)
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
  std::size_t got = takeBuffered(data, size);
  if (got == 0) {
    boost::system::error_code ec;
    got = co_await receive(data, size, ec);
    if (ec == asio::error::eof && framing_ == Framing::untilClose) {
      bodyDone_ = true;
      broken_ = true;
      co_return BodyRead{};
    }
    if (ec == asio::error::eof) ec = http::error::partial_message;  // a sized body cut short
    if (ec) {
      fail(readCause(ec));
      co_return BodyRead{0, base::Error(failure_)};
    }
  }
  if (framing_ == Framing::sized) {
    remaining_ -= got;
    bodyDone_ = remaining_ == 0;
  }
  co_return BodyRead{got, {}};
}

// The parser takes the chunk framing off the bytes in the connection's
// buffer and puts the data into the caller's; the buffer is refilled with
// large reads.
asio::awaitable<base::BodyRead> Answer::readChunked(char* data, std::size_t size) {
  // Each round either returns, or consumes input, or adds input.
  for (;;) {
    if (conn_->buffer.size() > 0) {
      parser_->setOutput(data, size);
      boost::system::error_code ec;
      std::size_t used = parser_->put(conn_->buffer.data(), ec);
      conn_->buffer.consume(used);
      std::size_t got = size - parser_->room();
      parser_->setOutput(nullptr, 0);
      if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
      if (ec) {
        fail(readCause(ec));
        if (got > 0) co_return BodyRead{got, {}};
        co_return BodyRead{0, base::Error(failure_)};
      }
      bodyDone_ = parser_->is_done();
      if (got > 0) co_return BodyRead{got, {}};
      if (bodyDone_) co_return BodyRead{};
      if (used > 0) continue;
    }
    boost::system::error_code ec;
    auto room = conn_->buffer.prepare(kBufferSize);
    std::size_t n = co_await receive(static_cast<char*>(room.data()), room.size(), ec);
    conn_->buffer.commit(n);
    if (ec == asio::error::eof) {
      parser_->put_eof(ec);
      if (!ec) {
        bodyDone_ = parser_->is_done();
        broken_ = true;
        co_return BodyRead{};
      }
    }
    if (ec) {
      fail(readCause(ec));
      co_return BodyRead{0, base::Error(failure_)};
    }
  }
}

asio::awaitable<base::BodyRead> Answer::readInflated(std::span<char> out) {
  if (failure_.empty() && uploadFailed()) fail({});
  if (!failure_.empty()) co_return BodyRead{0, base::Error(failure_)};
  if (out.empty()) co_return BodyRead{};
  Inflater& g = *gzip_;
  if (!g.ready) {
    broken_ = true;
    failure_ = "gzip: cannot start the decoder";
    co_return BodyRead{0, base::Error(failure_)};
  }
  for (;;) {
    if (g.z.avail_in > 0) {
      if (g.ended) {  // a further gzip member follows
        inflateReset(&g.z);
        g.ended = false;
      }
      auto room = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT_MAX));
      g.z.next_out = reinterpret_cast<Bytef*>(out.data());
      g.z.avail_out = room;
      int r = inflate(&g.z, Z_NO_FLUSH);
      std::size_t produced = room - g.z.avail_out;
      if (r == Z_STREAM_END) {
        g.ended = true;
      } else if (r != Z_OK && !(r == Z_BUF_ERROR && produced > 0)) {
        broken_ = true;
        failure_ = std::string("gzip: ") + (g.z.msg != nullptr ? g.z.msg : "invalid data");
        if (produced > 0) co_return BodyRead{produced, {}};
        co_return BodyRead{0, base::Error(failure_)};
      }
      if (produced > 0) co_return BodyRead{produced, {}};
      if (g.z.avail_in > 0) continue;
    }
    BodyRead raw = co_await readRaw(reinterpret_cast<char*>(g.input.get()), kBufferSize);
    if (raw.error) co_return raw;
    if (raw.size == 0) {
      if (!g.started || g.ended) co_return BodyRead{};
      broken_ = true;
      failure_ = "unexpected EOF";
      co_return BodyRead{0, base::Error(failure_)};
    }
    g.started = true;
    g.z.next_in = g.input.get();
    g.z.avail_in = static_cast<uInt>(raw.size);
  }
}

std::string requestHead(const Url& url, std::string_view method, bool absoluteForm, bool chunked,
                        bool gzip) {
  std::string head;
  head.reserve(method.size() + url.pathQuery.size() + 2 * url.authority.size() + 128);
  head += method;
  head += ' ';
  if (absoluteForm) {
    head += "http://";
    head += url.authority;
  }
  head += url.pathQuery;
  head += " HTTP/1.1\r\nHost: ";
  head += url.hostHeader();
  head += "\r\nUser-Agent: yardmaster/1\r\n";
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  if (gzip) head += "Accept-Encoding: gzip\r\n";
  head += "\r\n";
  return head;
}

}  // namespace web::client_detail
