#include "web/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "web/raw_connection.hpp"
#include "web/server_internal.hpp"
#include "web/server_wire.hpp"
#include "web/sniff.hpp"
#include "web/socket_now.hpp"

namespace web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Request line and header block together.
constexpr std::size_t kHeaderLimit = 1024 * 1024 + 4096;
// Body bytes held back before the head goes out without a Content-Length.
constexpr std::size_t kBufferLimit = 32 * 1024;
// Unread request body read past after the answer to keep the connection.
constexpr std::size_t kDrainLimit = 256 * 1024;
// Bytes read and dropped after a half-close, so that closing with unread
// input does not reset the connection before the client has our answer.
constexpr std::size_t kLingerLimit = 4 * 1024 * 1024;
constexpr std::size_t kSniffLength = 512;
constexpr std::size_t kReadSize = 16 * 1024;
// A read buffer grown by one large request is given back afterwards.
constexpr std::size_t kKeptCapacity = 64 * 1024;
// Bytes of a next request taken in while watching for the client's leaving.
constexpr std::size_t kWatchLimit = 64 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kTakenOver = "web: the connection has been taken over";

// The system's reason as the network layer words it ("address already in use").
std::string reasonText(const error_code& ec) {
  std::string text = ec.message();
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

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

std::optional<std::uint64_t> parseLength(std::string_view text) {
  std::uint64_t n = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The request head as parsed: method, target and every field, copied into
// one buffer that the connection keeps from request to request.
class RequestHead {
 public:
  void clear() {
    bytes_.clear();
    fields_.clear();
    method_ = {};
    target_ = {};
    headerDone_ = false;
  }
  void setLine(std::string_view method, std::string_view target, unsigned version) {
    method_ = keep(method);
    target_ = keep(target);
    version_ = version;
  }
  void addField(std::string_view name, std::string_view value) {
    if (headerDone_) return;  // trailer fields of a chunked body count for nothing
    fields_.push_back({keep(name), keep(value)});
  }
  void finishHeader() { headerDone_ = true; }

  std::string_view method() const { return view(method_); }
  std::string_view target() const { return view(target_); }
  unsigned version() const { return version_; }
  std::string_view find(std::string_view name, bool& found) const {
    for (const auto& f : fields_) {
      if (wire::equalsIgnoreCase(view(f.name), name)) {
        found = true;
        return view(f.value);
      }
    }
    found = false;
    return {};
  }
  void findAll(std::string_view name, std::vector<std::string_view>& out) const {
    forEach(name, [&](std::string_view value) { out.push_back(value); });
  }
  template <class F>
  void forEach(std::string_view name, F&& f) const {
    for (const auto& field : fields_) {
      if (wire::equalsIgnoreCase(view(field.name), name)) f(view(field.value));
    }
  }

 private:
  struct Span {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };
  struct Field {
    Span name;
    Span value;
  };
  Span keep(std::string_view text) {
    const Span span{static_cast<std::uint32_t>(bytes_.size()),
                    static_cast<std::uint32_t>(text.size())};
    bytes_.append(text);
    return span;
  }
  std::string_view view(Span s) const { return std::string_view(bytes_).substr(s.offset, s.size); }

  std::string bytes_;
  std::vector<Field> fields_;
  Span method_;
  Span target_;
  unsigned version_ = 11;
  bool headerDone_ = false;
};

// Beast's parser with our own storage: fields of any length up to the
// header limit, and body bytes delivered straight into the caller's buffer.
// Fields the scanner renamed are stored under their own names again.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(RequestHead& head, const wire::HeadScanner& scanner)
      : head_(head), scanner_(scanner) {
    head_.clear();
    header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    body_limit(boost::none);
  }
  // The head bytes given to the next put(), and their offset in the head;
  // null once the head is parsed.
  void setWindow(const char* data, std::size_t offset) {
    window_ = data;
    windowOffset_ = offset;
  }
  // Where the next body bytes go.
  void setDestination(char* out, std::size_t size) {
    out_ = out;
    room_ = size;
  }
  std::size_t room() const { return room_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    head_.setLine(method, target, static_cast<unsigned>(version));
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_version;  // never called for requests
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    const auto& renamed = scanner_.renamed();
    char restored[16];  // "Proxy-Connection", the longest name renamed
    if (window_ != nullptr && nextRenamed_ < renamed.size() && name.size() <= sizeof restored &&
        windowOffset_ + static_cast<std::size_t>(name.data() - window_) ==
            renamed[nextRenamed_].offset) {
      std::memcpy(restored, name.data(), name.size());
      restored[0] = renamed[nextRenamed_++].first;
      head_.addField(std::string_view(restored, name.size()), value);
      return;
    }
    head_.addField(name, value);
  }
  void on_header_impl(error_code&) override { head_.finishHeader(); }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(std::string_view body, error_code& ec) {
    const std::size_t n = std::min(body.size(), room_);
    if (n > 0) std::memcpy(out_, body.data(), n);
    out_ += n;
    room_ -= n;
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  }

  RequestHead& head_;
  const wire::HeadScanner& scanner_;
  const char* window_ = nullptr;
  std::size_t windowOffset_ = 0;
  std::size_t nextRenamed_ = 0;
  char* out_ = nullptr;
  std::size_t room_ = 0;
};

// One connection: reads requests one after another and answers each. It is
// the Request and the Response of the request being served.
class Connection final : public Request, public Response {
 public:
  Connection(tcp::socket socket, const Handler& handler)
      : socket_(std::move(socket)), bodyEnded_(socket_.get_executor()), handler_(handler) {}

  asio::awaitable<void> serve();

  // Request
  std::string_view method() const override { return request_.method(); }
  std::string_view target() const override { return request_.target(); }
  std::string_view path() const override { return path_; }
  std::string_view rawQuery() const override { return target_.query; }
  bool hasQuery() const override { return target_.hasQuery; }
  unsigned version() const override { return request_.version(); }
  std::string_view header(std::string_view name) const override;
  bool hasHeader(std::string_view name) const override;
  std::vector<std::string_view> headerValues(std::string_view name) const override;
  bool hasBody() const override;
  asio::awaitable<BodyRead> readSome(std::span<char> buffer) override;
  asio::awaitable<void> clientGone() override;

  // Response
  Headers& headers() override { return headers_; }
  void setStatus(int status) override;
  asio::awaitable<base::Error> write(std::string_view bytes) override;
  asio::awaitable<base::Error> flush() override;
  std::pair<std::unique_ptr<RawConnection>, base::Error> takeOver() override;

 private:
  asio::awaitable<bool> readHead();
  bool keepAlive() const;
  void beginRequest();
  asio::awaitable<bool> callHandler();
  void composeHead(bool complete);
  asio::awaitable<base::Error> send(std::string_view extra, bool last);
  asio::awaitable<void> finishAnswer();
  asio::awaitable<void> drainBody();
  asio::awaitable<void> refuse(int status);
  asio::awaitable<void> closeGracefully();
  void closeNow();
  base::Error bodyError(const error_code& ec);
  bool bodyDone() const { return sized_ ? sizedLeft_ == 0 : parser_->is_done(); }
  asio::awaitable<BodyRead> readSized(std::span<char> out);
  std::size_t receiveNow(char* data, std::size_t size, error_code& ec);

  tcp::socket socket_;
  // Wakes clientGone() once the handler has read the body to its end.
  asio::steady_timer bodyEnded_;
  const Handler& handler_;
  beast::flat_buffer buffer_;
  RequestHead request_;
  wire::HeadScanner scanner_;
  std::optional<RequestParser> parser_;
  wire::Target target_;
  std::string path_;
  std::string head_;
  std::string body_;  // answer bytes not sent yet
  char chunkLine_[24] = {};

  // The request being served.
  bool expectContinue_ = false;
  // A body of known length is read past the parser, straight into the
  // caller's buffer; sizedLeft_ counts what is still to come.
  bool sized_ = false;
  std::uint64_t sizedLeft_ = 0;
  bool continueSent_ = false;
  base::Error readError_;
  // Its answer.
  Headers headers_;
  int status_ = 0;
  bool headMethod_ = false;
  bool headSent_ = false;
  bool bodyAllowed_ = true;
  bool chunked_ = false;
  bool takenOver_ = false;
  bool close_ = false;                     // close after this answer
  bool broken_ = false;                    // the socket failed: no goodbye
  std::optional<std::uint64_t> declared_;  // Content-Length set by the handler
  std::uint64_t bodySent_ = 0;
  base::Error failure_;  // the first failed send, returned from then on
};

asio::awaitable<void> Connection::serve() {
  error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  for (;;) {
    if (!co_await readHead()) co_return;
    beginRequest();
    const bool completed = co_await callHandler();
    if (takenOver_) co_return;  // the socket is the taker's now
    if (completed) {
      co_await finishAnswer();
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
    const auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadSize), kAwait);
    if (ec) {
      closeNow();  // the client left between requests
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
    const auto [rec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadSize), kAwait);
    if (rec) {
      closeNow();  // the client left inside the request, or the network failed
      co_return false;
    }
    buffer_.commit(n);
  }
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
  // A transfer coding other than chunked last leaves the body's end unknown.
  const bool unframed = hasHeader("Transfer-Encoding") && !parser_->chunked();
  if (unframed || !wire::splitTarget(request_.target(), request_.method(), target_) ||
      !wire::decodePath(target_.path, path_)) {
    co_await refuse(400);
    co_return false;
  }
  co_return true;
}

// The parser reads persistence from the fields it was shown; when some were
// hidden from it, all of them are read here instead.
bool Connection::keepAlive() const {
  if (scanner_.renamed().empty()) return parser_->keep_alive();
  wire::ConnectionOptions options;
  const auto read = [&](std::string_view value) { wire::readConnectionOptions(value, options); };
  request_.forEach("Connection", read);
  request_.forEach("Proxy-Connection", read);
  return !options.close && (request_.version() >= 11 || options.keepAlive);
}

void Connection::beginRequest() {
  headers_ = Headers();
  body_.clear();
  status_ = 0;
  headMethod_ = request_.method() == "HEAD";
  headSent_ = false;
  bodyAllowed_ = true;
  chunked_ = false;
  close_ = !keepAlive();
  declared_.reset();
  bodySent_ = 0;
  failure_ = base::Error();
  readError_ = base::Error();
  continueSent_ = false;
  expectContinue_ =
      request_.version() >= 11 && hasBody() && wire::hasToken(header("Expect"), "100-continue");
}

asio::awaitable<bool> Connection::callHandler() {
  try {
    co_await handler_(*this, *this);
    co_return true;
  } catch (const std::exception& e) {
    base::logLine("web: handler of " + std::string(method()) + " " + std::string(target()) +
                  " failed: " + e.what());
  } catch (...) {
    base::logLine("web: handler of " + std::string(method()) + " " + std::string(target()) +
                  " failed with an unknown exception");
  }
  co_return false;
}

std::string_view Connection::header(std::string_view name) const {
  bool found = false;
  return request_.find(name, found);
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
  broken_ = true;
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
    const auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kAwait);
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
    auto [ec, n] = co_await http::async_read_some(socket_, buffer_, *parser_, kAwait);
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

asio::awaitable<void> Connection::clientGone() {
  const auto cancelled = [](const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
  };
  // Until the body has ended the handler reads the socket itself.
  while (!bodyDone() && !readError_) {
    bodyEnded_.expires_at(asio::steady_timer::time_point::max());
    co_await bodyEnded_.async_wait(kAwait);
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  }
  if (broken_) co_return;
  for (;;) {
    // A body that failed to parse, or a next request piling up: nothing
    // more can be learnt without taking it, so wait to be cancelled.
    if (readError_ || buffer_.size() >= kWatchLimit) {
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
    co_return;
  }
}

// What the socket holds now, without waiting: a body that arrives faster than
// it is copied is read without a trip through the event loop.
std::size_t Connection::receiveNow(char* data, std::size_t size, error_code& ec) {
  return web::receiveNow(socket_.native_handle(), data, size, ec);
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
    const auto [rec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), want), kAwait);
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
  if (headMethod_) {
    // Kept only to size and sniff the head; never sent.
    if (headSent_) co_return base::Error();
    body_.append(bytes);
    if (body_.size() <= kBufferLimit) co_return base::Error();
    co_return co_await send({}, false);
  }
  if (body_.size() + bytes.size() <= kBufferLimit) {
    body_.append(bytes);
    co_return base::Error();
  }
  co_return co_await send(bytes, false);
}

asio::awaitable<base::Error> Connection::flush() {
  if (takenOver_) co_return base::Error(std::string(kTakenOver));
  if (failure_) co_return failure_;
  if (status_ == 0) status_ = 200;
  if (headSent_ && body_.empty()) co_return base::Error();
  co_return co_await send({}, false);
}

std::pair<std::unique_ptr<RawConnection>, base::Error> Connection::takeOver() {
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
  auto raw =
      std::unique_ptr<RawConnection>(new RawConnection{std::move(socket_), std::move(buffered)});
  takenOver_ = true;
  return {std::move(raw), base::Error()};
}

// The head of the answer into head_. `complete`: the handler has ended and
// body_ holds the whole body.
void Connection::composeHead(bool complete) {
  if (status_ == 0) status_ = 200;
  bodyAllowed_ = wire::statusAllowsBody(status_);
  // A client that waits for an invitation we never sent may still send its
  // body at any time: the connection cannot carry another request.
  if (expectContinue_ && !continueSent_) close_ = true;
  const unsigned version = request_.version();

  head_.clear();
  head_.append("HTTP/1.1 ");
  wire::appendDecimal(head_, static_cast<unsigned>(status_));
  head_.push_back(' ');
  head_.append(wire::reasonPhrase(status_));
  head_.append("\r\n");

  bool hasDate = false;
  bool hasType = false;
  std::optional<std::uint64_t> declared;
  for (const auto& [name, value] : headers_.fields()) {
    if (wire::equalsIgnoreCase(name, "Content-Length")) {
      if (declared) continue;
      declared = parseLength(value);
      if (!declared) base::logLine("invalid Content-Length \"" + value + "\" ignored");
      continue;
    }
    // The framing of the answer is the server's.
    if (wire::equalsIgnoreCase(name, "Transfer-Encoding")) continue;
    if (wire::equalsIgnoreCase(name, "Connection")) {
      if (wire::hasToken(value, "close")) close_ = true;
      continue;
    }
    if (wire::equalsIgnoreCase(name, "Date")) hasDate = true;
    if (wire::equalsIgnoreCase(name, "Content-Type")) hasType = true;
    wire::appendField(head_, name, value);
  }
  if (!hasDate) wire::appendField(head_, "Date", wire::currentHttpDate());
  if (bodyAllowed_ && !hasType && !body_.empty()) {
    wire::appendField(head_, "Content-Type",
                      sniffContentType(std::string_view(body_).substr(0, kSniffLength)));
  }
  if (declared && (bodyAllowed_ || status_ == 304)) {
    if (bodyAllowed_ && !headMethod_) declared_ = declared;
    head_.append("Content-Length: ");
    wire::appendDecimal(head_, *declared);
    head_.append("\r\n");
  } else if (bodyAllowed_ && complete) {
    head_.append("Content-Length: ");
    wire::appendDecimal(head_, body_.size());
    head_.append("\r\n");
  } else if (bodyAllowed_ && !headMethod_) {
    if (version >= 11) {
      chunked_ = true;
      head_.append("Transfer-Encoding: chunked\r\n");
    } else {
      close_ = true;  // the end of the body is the end of the connection
    }
  }
  if (close_) {
    if (version >= 11) head_.append("Connection: close\r\n");
  } else if (version < 11) {
    head_.append("Connection: keep-alive\r\n");
  }
  head_.append("\r\n");
}

// Sends the head (when not sent yet), body_ and `extra` with one gathered
// write; `last` ends a chunked body.
asio::awaitable<base::Error> Connection::send(std::string_view extra, bool last) {
  const bool withHead = !headSent_;
  if (withHead) composeHead(last);
  std::string_view buffered = body_;
  if (headMethod_ || !bodyAllowed_) buffered = extra = {};
  base::Error overflow;
  if (declared_) {
    const std::uint64_t room = *declared_ > bodySent_ ? *declared_ - bodySent_ : 0;
    if (buffered.size() + extra.size() > room) {
      overflow = base::Error("web: body longer than its declared Content-Length");
      if (buffered.size() > room) {
        buffered = buffered.substr(0, room);
        extra = {};
      } else {
        extra = extra.substr(0, room - buffered.size());
      }
    }
  }
  const std::size_t payload = buffered.size() + extra.size();

  std::array<asio::const_buffer, 6> parts;
  std::size_t count = 0;
  if (withHead) parts[count++] = asio::buffer(head_);
  if (chunked_ && payload > 0) {
    const auto r = std::to_chars(chunkLine_, chunkLine_ + sizeof chunkLine_ - 2, payload, 16);
    r.ptr[0] = '\r';
    r.ptr[1] = '\n';
    parts[count++] = asio::buffer(chunkLine_, static_cast<std::size_t>(r.ptr + 2 - chunkLine_));
  }
  if (!buffered.empty()) parts[count++] = asio::buffer(buffered);
  if (!extra.empty()) parts[count++] = asio::buffer(extra);
  if (chunked_) {
    if (last) {
      parts[count++] = payload > 0 ? asio::buffer(std::string_view("\r\n0\r\n\r\n"))
                                   : asio::buffer(std::string_view("0\r\n\r\n"));
    } else if (payload > 0) {
      parts[count++] = asio::buffer(std::string_view("\r\n"));
    }
  }
  base::Error result;
  if (count > 0) {
    const auto [ec, n] = co_await asio::async_write(socket_, parts, kAwait);
    if (ec) {
      broken_ = true;
      failure_ = base::Error("write: " + reasonText(ec));
      result = failure_;
    }
  }
  headSent_ = true;
  bodySent_ += payload;
  body_.clear();
  co_return result ? result : overflow;
}

asio::awaitable<void> Connection::finishAnswer() {
  if (failure_) co_return;
  if (!headSent_ || chunked_ || !body_.empty()) {
    const base::Error e = co_await send({}, true);
    if (e && !failure_) base::logLine(e.text() + "; the rest was dropped");
  }
  // A body shorter than its declared length leaves the client waiting for
  // the rest: only the end of the connection can tell it.
  if (declared_ && bodySent_ < *declared_) close_ = true;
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
  const auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(head_), kAwait);
  if (ec) {
    closeNow();
    co_return;
  }
  co_await closeGracefully();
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
      const auto [rec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadSize), kAwait);
      if (rec) break;
      total += n;
    }
  }
  closeNow();
}

void Connection::closeNow() {
  error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<void> serveConnection(tcp::socket socket, const Handler& handler) {
  Connection connection(std::move(socket), handler);
  co_await connection.serve();
}

void logEscaped(std::exception_ptr failure, std::string_view what) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    base::logLine("web: " + std::string(what) + " failed: " + e.what());
  } catch (...) {
    base::logLine("web: " + std::string(what) + " failed");
  }
}

bool isTemporary(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case ECONNRESET:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

std::string pauseText(std::chrono::milliseconds pause) {
  if (pause.count() % 1000 == 0) return std::to_string(pause.count() / 1000) + "s";
  return std::to_string(pause.count()) + "ms";
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

// One io_context per I/O thread, each run by its thread alone: a connection
// lives on one context from accept to close, so its handlers never need a
// strand and its completions never wake another thread. The acceptor hands
// connections to the contexts in turn.
struct Server::Impl {
  explicit Impl(Handler h) : handler(std::move(h)) {}

  asio::awaitable<void> acceptLoop();
  static void runLoop(asio::io_context& context);
  static std::vector<std::unique_ptr<asio::io_context>> oneContext() {
    std::vector<std::unique_ptr<asio::io_context>> v;
    v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }
  void stopAll();

  // Declared before the contexts: connections still pending when a context
  // goes use the handler while they are destroyed.
  Handler handler;
  std::vector<std::unique_ptr<asio::io_context>> contexts = oneContext();
  tcp::acceptor acceptor{*contexts.front()};
  std::atomic<unsigned short> port{0};
  base::Error fatal;
  // Guards the contexts' number against stop() during run()'s start.
  std::mutex startMutex;
  bool stopped = false;
};
Server::Server(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

Server::~Server() = default;

base::Error Server::listen(std::string_view address) {
  const std::string shown(address);
  const auto failure = [&](std::string_view what) {
    return base::Error("listen tcp " + shown + ": " + std::string(what));
  };

  std::string_view host;
  std::string_view portText;
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos)
      return failure("address " + shown + ": missing ']' in address");
    host = address.substr(1, close - 1);
    if (address.substr(close + 1, 1) != ":") {
      return failure("address " + shown + ": missing port in address");
    }
    portText = address.substr(close + 2);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return failure("address " + shown + ": missing port in address");
    }
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return failure("address " + shown + ": too many colons in address");
    }
    portText = address.substr(colon + 1);
  }
  const auto portNumber = parseLength(portText);
  if (!portNumber || *portNumber > 65535) return failure("address " + shown + ": invalid port");
  const auto portValue = static_cast<unsigned short>(*portNumber);

  // Every local address: one IPv6 socket that takes IPv4 too, or plain IPv4
  // where the system has no IPv6.
  std::vector<tcp::endpoint> candidates;
  bool dualStack = false;
  if (host.empty()) {
    dualStack = true;
    candidates.emplace_back(asio::ip::address_v6::any(), portValue);
    candidates.emplace_back(asio::ip::address_v4::any(), portValue);
  } else {
    error_code ec;
    const auto literal = asio::ip::make_address(std::string(host), ec);
    if (!ec) {
      candidates.emplace_back(literal, portValue);
    } else {
      tcp::resolver resolver(*impl_->contexts.front());
      const auto results =
          resolver.resolve(std::string(host), std::string(portText), tcp::resolver::passive, ec);
      if (ec || results.empty()) {
        return failure("lookup " + std::string(host) + ": " +
                       (ec ? reasonText(ec) : std::string("no such host")));
      }
      candidates.push_back(results.begin()->endpoint());
    }
  }

  auto& acceptor = impl_->acceptor;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& endpoint = candidates[i];
    const bool canFallBack = dualStack && i + 1 < candidates.size();
    const auto noIpv6 = [](const error_code& ec) {
      return ec.category() == boost::system::system_category() &&
             (ec.value() == EAFNOSUPPORT || ec.value() == EADDRNOTAVAIL);
    };
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      if (canFallBack && noIpv6(ec)) continue;
      return failure("socket: " + reasonText(ec));
    }
    if (endpoint.address().is_v6() && dualStack) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
      if (ec && canFallBack) {
        acceptor.close(ec);
        continue;
      }
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      if (canFallBack && noIpv6(ec)) continue;
      return failure("bind: " + reasonText(ec));
    }
    acceptor.listen(tcp::socket::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      return failure("listen: " + reasonText(ec));
    }
    // So that the accept loop can take what has queued without waiting.
    acceptor.non_blocking(true, ec);
    impl_->port = acceptor.local_endpoint(ec).port();
    return base::Error();
  }
  return failure("socket: no address to listen on");
}

unsigned short Server::port() const { return impl_->port; }

asio::awaitable<void> Server::Impl::acceptLoop() {
  using std::chrono::milliseconds;
  milliseconds pause{0};
  asio::steady_timer timer(acceptor.get_executor());
  std::size_t next = 0;
  const auto hand = [&](tcp::socket socket) {
    asio::io_context& home = *contexts[next];
    next = (next + 1) % contexts.size();
    asio::co_spawn(home, serveConnection(std::move(socket), handler),
                   [](std::exception_ptr e) { logEscaped(e, "connection"); });
  };
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(*contexts[next], kAwait);
    if (!ec) {
      pause = milliseconds{0};
      hand(std::move(socket));
      // What queued meanwhile is taken at once, without a trip through the
      // event loop per connection; any failure is met again by the wait.
      for (error_code more; !more;) {
        tcp::socket queued = acceptor.accept(*contexts[next], more);
        if (!more) hand(std::move(queued));
      }
      continue;
    }
    if (ec == asio::error::operation_aborted) co_return;
    if (isTemporary(ec)) {
      pause = pause.count() == 0 ? milliseconds{5} : std::min(pause * 2, milliseconds{1000});
      base::logLine("accept error: " + reasonText(ec) + "; retrying in " + pauseText(pause));
      timer.expires_after(pause);
      co_await timer.async_wait(kAwait);
      continue;
    }
    error_code ignored;
    fatal = base::Error("accept tcp " + endpointText(acceptor.local_endpoint(ignored)) +
                        ": accept: " + reasonText(ec));
    stopAll();
    co_return;
  }
}

void Server::Impl::runLoop(asio::io_context& context) {
  // Kept running while it has no connection: only stop() ends it.
  auto guard = asio::make_work_guard(context);
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      base::logLine(std::string("web: I/O thread: ") + e.what());
    }
  }
}

void Server::Impl::stopAll() {
  std::lock_guard<std::mutex> guard(startMutex);
  stopped = true;
  for (auto& context : contexts) context->stop();
}

base::Error Server::run(unsigned threads) {
  if (!impl_->acceptor.is_open()) return base::Error("web: run without a listening socket");
  {
    std::lock_guard<std::mutex> guard(impl_->startMutex);
    while (impl_->contexts.size() < std::max(1u, threads)) {
      impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
      // Its reactor (an epoll, an eventfd and a timerfd) is made now, not by
      // the first connection handed to it.
      asio::steady_timer made(*impl_->contexts.back());
    }
    if (impl_->stopped) {
      for (auto& context : impl_->contexts) context->stop();
    }
  }
  asio::co_spawn(*impl_->contexts.front(), impl_->acceptLoop(),
                 [](std::exception_ptr e) { logEscaped(e, "accept loop"); });
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < impl_->contexts.size(); ++i) {
    others.emplace_back([context = impl_->contexts[i].get()] { Impl::runLoop(*context); });
  }
  Impl::runLoop(*impl_->contexts.front());
  for (auto& t : others) t.join();
  return impl_->fatal;
}

void Server::stop() { impl_->stopAll(); }

base::Error listenAndServe(std::string_view address, Handler handler, unsigned threads) {
  Server server(std::move(handler));
  if (base::Error e = server.listen(address)) return e;
  return server.run(threads);
}

}  // namespace web
