#include "web/http/connection.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "base/log.hpp"
#include "base/receive_now.hpp"
#include "web/http/taken_connection.hpp"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Unread request body read past after the answer to keep the connection.
constexpr std::size_t kDrainLimit = 256 * 1024;
// Bytes read and dropped after a half-close, so that closing with unread
// input does not reset the connection before the client has our answer.
constexpr std::size_t kLingerLimit = 4 * 1024 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;
// A read buffer grown by one large request is given back afterwards.
constexpr std::size_t kKeptCapacity = 64 * 1024;
// Bytes of a next request taken in while watching for the client's leaving.
constexpr std::size_t kWatchLimit = 64 * 1024;
// Turns given to other work before a kept connection reads its next request
// (measured at 64 forwarding callers on 4 threads: that read came back empty
// 1.1 times per request before, 0.3-0.4 times after two turns). None after a
// kept answer: one sent in the turn that read its request leaves little
// work queued, and the empty read costs less than the turns (measured at 64
// connections on 4 threads: 16.2 against 17.5 us of CPU per GET /services
// and 23.1 against 24.8 per GET /controllers, for 2.0 reads against 1.3).
constexpr int kIdlePasses = 2;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool isHttpError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

// A well-formed request line naming an HTTP version other than 1.x.
bool namesOtherVersion(std::string_view buffered) {
  const std::size_t eol = buffered.find("\r\n");
  if (eol == std::string_view::npos || eol < 8) return false;
  const std::string_view v = buffered.substr(eol - 8, 8);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]) && v[5] != '1';
}

}  // namespace

// The system's reason as the network layer words it ("address already in use").
std::string reasonText(const error_code& ec) {
  std::string text = ec.message();
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

asio::awaitable<void> Connection::serve() {
  error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  for (;;) {
    if (!co_await readHead()) co_return;
    served_ = true;
    beginRequest();
    // The handler is awaited here, not in a coroutine of its own.
    bool completed = false;
    try {
      co_await handler_(*this, *this);
      completed = true;
    } catch (const std::exception& e) {
      logHandlerFailure(e.what());
    } catch (...) {
      logHandlerFailure(nullptr);
    }
    if (takenOver_) co_return;  // the socket is the taker's now
    if (tracker_.stopping()) close_ = true;
    if (completed && brokenOff_) {
      co_await endBrokenOff();
    } else if (completed) {
      if (!finishNow()) co_await completeFinish();
    } else {
      close_ = true;
    }
    if (!close_ && !broken_ && !bodyDone()) co_await drainBody();
    if (broken_) {
      closeNow();
      co_return;
    }
    if (close_) {
      co_await closeGracefully();
      co_return;
    }
    if (buffer_.size() == 0 && buffer_.capacity() > kKeptCapacity) buffer_.shrink_to_fit();
    if (body_.capacity() > kKeptCapacity) std::string().swap(body_);
  }
}

asio::awaitable<bool> Connection::readHead() {
  // Clients may follow a body with an empty line; it starts no request.
  for (;;) {
    const auto* bytes = static_cast<const char*>(buffer_.data().data());
    std::size_t skip = 0;
    while (skip < buffer_.size() && (bytes[skip] == '\r' || bytes[skip] == '\n')) ++skip;
    buffer_.consume(skip);
    if (buffer_.size() > 0) break;
    // The client sends its next request only once it has our answer: the
    // work already waiting on this thread goes first, so that the read more
    // often finds the request there instead of coming back empty.
    const int passes = served_ && !keptAnswered_ ? kIdlePasses : 0;
    for (int pass = 0; pass < passes; ++pass) {
      co_await asio::defer(socket_.get_executor(), asio::use_awaitable);
    }
    // A stopping server takes no next request.
    if (tracker_.stopping()) {
      closeNow();
      co_return false;
    }
    tracker_.wait(*this, Wait::idle);
    const auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadSize), kAwait);
    tracker_.done(*this);
    if (ec) {
      closeNow();  // the client left between requests, or the idle limit ran out
      co_return false;
    }
    buffer_.commit(n);
  }
  scanner_.reset();
  parser_.emplace(request_, scanner_);
  // The scanner sees the head's bytes before the parser does: it hides from
  // the parser the Connection fields that would make it refuse the request.
  std::size_t consumed = 0;  // head bytes the parser has taken
  error_code ec;
  for (;;) {
    auto* data = static_cast<char*>(buffer_.data().data());
    scanner_.scan(data, buffer_.size(), consumed);
    parser_->setWindow(data, consumed);
    const std::size_t used = parser_->put(asio::buffer(data, buffer_.size()), ec);
    buffer_.consume(used);
    consumed += used;
    if (ec != http::error::need_more) break;
    // Still no end of the head: it will be longer than what has arrived.
    if (consumed + buffer_.size() >= kHeaderLimit) {
      ec = http::error::header_limit;
      break;
    }
    // The head's clock starts with its first wait and runs until it is whole.
    if (waiting() != Wait::head) tracker_.wait(*this, Wait::head);
    const auto [rec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadSize), kAwait);
    if (rec) {
      tracker_.done(*this);
      closeNow();  // the client left inside the request, the network failed, or the limit ran out
      co_return false;
    }
    buffer_.commit(n);
  }
  tracker_.done(*this);
  parser_->setWindow(nullptr, 0);
  sized_ = false;
  sizedLeft_ = 0;
  if (!ec && !parser_->is_done() && !parser_->chunked()) {
    if (const auto left = parser_->content_length_remaining()) {
      sized_ = true;
      sizedLeft_ = *left;
    }
  }
  if (ec == http::error::header_limit || (!ec && consumed > kHeaderLimit)) {
    co_await refuse(431);
    co_return false;
  }
  if (ec) {
    const std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    co_await refuse(ec == http::error::bad_version && namesOtherVersion(seen) ? 505 : 400);
    co_return false;
  }
  // A transfer coding other than chunked last leaves the body's end unknown,
  // and one before it (gzip, say) would pass the body on still coded.
  const bool unframed = hasHeader("Transfer-Encoding") && (!parser_->chunked() || !onlyChunked());
  if (unframed || !wire::splitTarget(request_.target(), request_.method(), target_) ||
      !wire::decodePath(target_.path, path_)) {
    co_await refuse(400);
    co_return false;
  }
  co_return true;
}

// The request's transfer codings are chunked alone.
bool Connection::onlyChunked() const {
  wire::Codings codings;
  request_.forEach("Transfer-Encoding",
                   [&](std::string_view value) { wire::readCodings(value, codings); });
  return codings.all == 1 && codings.chunked == 1;
}

// The parser reads persistence from the fields it was shown; when some were
// hidden from it, all of them are read here instead. A message of HTTP/1.0
// with a transfer coding has a framing that a 1.0 peer may not have read
// the same way: the connection ends after it (RFC 9112 6.1).
bool Connection::keepAlive() const {
  if (request_.version() < 11 && hasHeader("Transfer-Encoding")) return false;
  if (scanner_.renamed().empty()) return parser_->keep_alive();
  wire::ConnectionOptions options;
  const auto read = [&](std::string_view value) { wire::readConnectionOptions(value, options); };
  request_.forEach("Connection", read);
  request_.forEach("Proxy-Connection", read);
  return !options.close && (request_.version() >= 11 || options.keepAlive);
}

void Connection::beginRequest() {
  looked = base::ChangeQueue::kNoLook;
  keptAnswered_ = false;
  headers_.clear();
  body_.clear();
  status_ = 0;
  headMethod_ = request_.method() == "HEAD";
  headSent_ = false;
  bodyAllowed_ = true;
  chunked_ = false;
  brokenOff_ = false;
  close_ = !keepAlive();
  declared_.reset();
  bodySent_ = 0;
  failure_ = base::Error();
  readError_ = base::Error();
  continueSent_ = false;
  expectContinue_ =
      request_.version() >= 11 && hasBody() && wire::hasToken(header("Expect"), "100-continue");
}

void Connection::logHandlerFailure(const char* what) const {
  const std::string head = "web: handler of " + std::string(method()) + " " + std::string(target());
  base::logLine(what != nullptr ? head + " failed: " + what
                                : head + " failed with an unknown exception");
}

std::string_view Connection::header(std::string_view name) const {
  bool found = false;
  return request_.find(name, found);
}

std::string Connection::remoteAddress() const {
  boost::system::error_code ec;
  const auto address = socket_.remote_endpoint(ec).address();
  if (ec) return {};
  // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .to_string();
  }
  return address.to_string();
}

bool Connection::hasHeader(std::string_view name) const {
  bool found = false;
  request_.find(name, found);
  return found;
}

std::vector<std::string_view> Connection::headerValues(std::string_view name) const {
  std::vector<std::string_view> values;
  request_.findAll(name, values);
  return values;
}

bool Connection::hasBody() const {
  return parser_->chunked() || parser_->content_length().value_or(0) > 0;
}

base::Error Connection::bodyError(const error_code& ec) {
  if (ec == http::error::partial_message || ec == http::error::end_of_stream) {
    broken_ = true;
    return base::Error("unexpected EOF");
  }
  if (isHttpError(ec)) return base::Error("malformed request body: " + ec.message());
  // A read the handler cancelled (it needs no more of the body) leaves the
  // socket sound: the answer still goes out whole before the close.
  if (ec != asio::error::operation_aborted) broken_ = true;
  return base::Error("read: " + reasonText(ec));
}

asio::awaitable<BodyRead> Connection::readSome(std::span<char> out) {
  if (takenOver_) co_return BodyRead{0, base::Error(std::string(kTakenOver))};
  if (readError_) co_return BodyRead{0, readError_};
  if (out.empty() || bodyDone()) {
    bodyEnded_.cancel();
    co_return BodyRead{};
  }
  // The client waits for the invitation until the answer begins; once it
  // has, the body comes unasked or not at all.
  if (expectContinue_ && !continueSent_ && !headSent_) {
    continueSent_ = true;
    tracker_.wait(*this, Wait::write);
    const auto [ec, n] =
        co_await asio::async_write(socket_, asio::buffer(kContinue), writeProgress(), kAwait);
    tracker_.done(*this);
    if (ec) {
      broken_ = true;
      failure_ = base::Error("write: " + reasonText(ec));
      readError_ = failure_;
      co_return BodyRead{0, readError_};
    }
  }
  if (sized_) co_return co_await readSized(out);
  for (;;) {
    parser_->setDestination(out.data(), out.size());
    tracker_.wait(*this, Wait::read);
    auto [ec, n] = co_await http::async_read_some(socket_, buffer_, *parser_, kAwait);
    tracker_.done(*this);
    const std::size_t got = out.size() - parser_->room();
    parser_->setDestination(nullptr, 0);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      readError_ = bodyError(ec);
      close_ = true;
      if (got > 0) co_return BodyRead{got, {}};
      co_return BodyRead{0, readError_};
    }
    if (parser_->is_done()) bodyEnded_.cancel();
    if (got > 0 || parser_->is_done()) co_return BodyRead{got, {}};
  }
}

asio::awaitable<bool> Connection::untilClientLeaves(asio::awaitable<void> work) {
  working_ = true;
  tracker_.beginWork(*this);
  std::exception_ptr failed;
  try {
    co_await std::move(work);
  } catch (...) {
    failed = std::current_exception();
  }
  working_ = false;
  tracker_.endWork(*this);
  const bool cancelled = workCancelled_;
  if (cancelled) {
    // Once cancelled, the work threw from the next operation it began: that
    // is how it ended, not a failure. What follows is not cancelled.
    workCancelled_ = false;
    failed = nullptr;
    co_await asio::this_coro::reset_cancellation_state();
  }
  if (watching_) {
    watchStop_.emit(asio::cancellation_type::terminal);
    while (watching_) {
      watchEnded_.expires_at(asio::steady_timer::time_point::max());
      co_await watchEnded_.async_wait(kAwait);
    }
  }
  if (failed) std::rethrow_exception(failed);
  co_return cancelled;
}

// Cancels what the handler awaits, if its work is under way.
void Connection::cancelWork() {
  if (!working_ || workCancelled_) return;
  workCancelled_ = true;
  tracker_.endWork(*this);
  stop_.emit(asio::cancellation_type::terminal);
}

void Connection::watchClient() {
  watching_ = true;
  asio::co_spawn(socket_.get_executor(), watch(),
                 asio::bind_cancellation_slot(watchStop_.slot(), [this](std::exception_ptr) {
                   watching_ = false;
                   watchEnded_.cancel();
                 }));
}

asio::awaitable<void> Connection::watch() {
  const auto cancelled = [](const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
  };
  // Until the body has ended the handler reads the socket itself.
  while (!bodyDone() && !readError_) {
    bodyEnded_.expires_at(asio::steady_timer::time_point::max());
    co_await bodyEnded_.async_wait(kAwait);
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  }
  for (;;) {
    if (readError_) {
      // The connection ends after this request: what else comes is dropped.
      buffer_.consume(buffer_.size());
    } else if (buffer_.size() >= kWatchLimit) {
      // A next request piling up: nothing more can be learnt without
      // taking it, so wait for the work's end.
      bodyEnded_.expires_at(asio::steady_timer::time_point::max());
      co_await bodyEnded_.async_wait(kAwait);
      co_return;
    }
    const auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadSize), kAwait);
    if (!ec) {
      buffer_.commit(n);  // the next request's bytes, kept for it
      continue;
    }
    if (ec == asio::error::operation_aborted) co_return;
    broken_ = true;
    failure_ = base::Error("web: the client has gone");
    cancelWork();
    co_return;
  }
}

// What the socket holds now, without waiting: a body that arrives faster than
// it is copied is read without a trip through the event loop.
std::size_t Connection::receiveNow(char* data, std::size_t size, error_code& ec) {
  return base::receiveNow(socket_.native_handle(), data, size, ec);
}

// The bytes that came with the head first, then the socket's; never past the
// body's end, which may be followed by the next request.
asio::awaitable<BodyRead> Connection::readSized(std::span<char> out) {
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), sizedLeft_));
  std::size_t got = std::min(want, buffer_.size());
  if (got > 0) {
    std::memcpy(out.data(), buffer_.data().data(), got);
    buffer_.consume(got);
    sizedLeft_ -= got;
    co_return BodyRead{got, {}};
  }
  error_code ec;
  got = receiveNow(out.data(), want, ec);
  if (ec == asio::error::would_block) {
    tracker_.wait(*this, Wait::read);
    const auto [rec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), want), kAwait);
    tracker_.done(*this);
    ec = rec;
    got = n;
  }
  if (got > 0) {
    sizedLeft_ -= got;
    co_return BodyRead{got, {}};
  }
  if (!ec) co_return BodyRead{};
  readError_ = bodyError(ec == asio::error::eof ? error_code(http::error::partial_message) : ec);
  close_ = true;
  co_return BodyRead{0, readError_};
}

std::pair<std::unique_ptr<TakenConnection>, base::Error> Connection::takeOver() {
  if (takenOver_) return {nullptr, base::Error("web: the connection was already taken over")};
  if (headSent_) {
    return {nullptr, base::Error("web: the connection cannot be taken over once the answer began")};
  }
  std::string buffered(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.consume(buffer_.size());
  // A feed keeps this connection for its whole life: its buffers go back now.
  buffer_.shrink_to_fit();
  std::string().swap(head_);
  std::string().swap(body_);
  // A feed is no longer the server's: no limit cuts it, nothing sheds it,
  // and the stop counts it apart.
  tracker_.remove(*this);
  auto raw = std::unique_ptr<TakenConnection>(new TakenConnection{
      std::move(socket_), std::move(buffered), TakenHold(tracker_.takenCount())});
  takenOver_ = true;
  return {std::move(raw), base::Error()};
}

asio::awaitable<void> Connection::drainBody() {
  body_.resize(16 * 1024);
  const std::span<char> scratch(body_.data(), body_.size());
  std::size_t total = 0;
  while (!bodyDone() && total <= kDrainLimit) {
    const BodyRead r = co_await readSome(scratch);
    if (r.error || r.size == 0) break;
    total += r.size;
  }
  body_.clear();
  if (!bodyDone()) close_ = true;
}

// Half-closes, then reads (and drops) what the client still sends until it
// closes too, so that our answer is not lost to a reset.
asio::awaitable<void> Connection::closeGracefully() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    buffer_.clear();
    std::size_t total = 0;
    while (total < kLingerLimit) {
      tracker_.linger(*this);
      const auto [rec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadSize), kAwait);
      if (rec) break;
      total += n;
    }
    tracker_.done(*this);
  }
  closeNow();
}

void Connection::closeNow() {
  error_code ignored;
  socket_.close(ignored);
}

bool Connection::starting() {
  // A client that has just connected has not had the time to speak.
  if (!served_ && Clock::now() - accepted_ < std::chrono::seconds(1)) return true;
  error_code ec;
  return socket_.available(ec) > 0 && !ec;
}

// Why the server gave up on a connection, as its log line says it.
void Connection::cut(Cut why) {
  const auto seconds = [](std::chrono::seconds s) { return std::to_string(s.count()) + "s"; };
  std::string reason;
  switch (why) {
    case Cut::idle:
      reason = "no request within the idle timeout (" + seconds(limits_.idle) + ")";
      break;
    case Cut::linger:
      reason = "the client did not close within the idle timeout (" + seconds(limits_.idle) + ")";
      break;
    case Cut::header:
      reason =
          "request head not complete within the header timeout (" + seconds(limits_.header) + ")";
      break;
    case Cut::body:
      reason =
          "request body made no progress within the body timeout (" + seconds(limits_.body) + ")";
      break;
    case Cut::answer:
      reason = "answer made no progress within the body timeout (" + seconds(limits_.body) + ")";
      break;
    case Cut::shed:
    case Cut::stop:
      break;  // counted by the acceptor and the stop
  }
  if (!reason.empty()) {
    error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    base::logLine("connection from " +
                  (ec ? std::string("an unknown address") : endpointText(peer)) +
                  " closed: " + reason);
  }
  broken_ = true;
  close_ = true;
  if (!failure_) failure_ = base::Error("web: the connection was closed by the server");
  closeNow();
  cancelWork();
}

std::string endpointText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  // An IPv4 client of the dual-stack socket is shown in its own form.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

asio::awaitable<void> serveConnection(tcp::socket socket, const Handler& handler, Tracker& tracker,
                                      const Limits& limits, asio::cancellation_signal& stop) {
  Connection connection(std::move(socket), handler, tracker, limits, stop);
  co_await connection.serve();
}

}  // namespace web
