#include "web/client/client.hpp"
#include "base/ascii.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/receive_now.hpp"
#include "web/client/url.hpp"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using base::BodyRead;
using client_detail::quoted;
using client_detail::Url;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr int kKeepAliveSeconds = 30;
constexpr auto kIdleLimit = std::chrono::seconds(90);
constexpr std::size_t kIdleTotal = 100;
// The bench also builds a variant that keeps more, to show what this costs.
#ifndef YM_IDLE_PER_ADDRESS
#define YM_IDLE_PER_ADDRESS 2
#endif
constexpr std::size_t kIdlePerAddress = YM_IDLE_PER_ADDRESS;
constexpr int kMaxRequests = 10;
constexpr std::size_t kBufferSize = 32 * 1024;
// Room for the first read of an answer: a head and a short body come in one.
constexpr std::size_t kHeadRead = 8 * 1024;
constexpr std::uint32_t kHeaderLimit = 1024 * 1024 + 4096;
// Bytes of a redirect's body read so that its connection can be reused.
constexpr std::size_t kDrainLimit = 4096;
constexpr int kMaxInformational = 5;

std::string lowerText(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool validMethod(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

std::string readCause(const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return "malformed HTTP answer: " + ec.message();
  }
  return "read: " + lowerText(ec.message());
}

// ---------------------------------------------------------------------------
// Idle connections.

// What a connection keeps from one exchange to the next. An idle connection
// is held as a bare descriptor, bound to no executor, so that any task on any
// io_context can take it up.
struct Conn {
  std::string key;
  bool v6 = false;
  beast::flat_buffer buffer;           // empty whenever the connection is idle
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
  Taken take(std::string_view key) {
    for (;;) {
      std::optional<Idle> entry = takeLast(key);
      if (!entry) return {};
      if (Clock::now() - entry->since < kIdleLimit && quiet(entry->fd)) {
        return Taken{entry->fd, std::move(entry->conn)};
      }
      ::close(entry->fd);
    }
  }

  // Whether a connection for `key` would be kept now; one that would not is
  // closed as it is, without first being taken off the event loop.
  bool hasRoom(std::string_view key) {
    std::lock_guard lock(mutex_);
    std::size_t same = 0;
    for (const Idle& e : idle_) {
      if (e.conn->key == key) ++same;
    }
    return same < kIdlePerAddress;
  }

  void put(int fd, std::unique_ptr<Conn> conn) {
    std::unique_lock lock(mutex_);
    std::size_t same = 0;
    for (const Idle& e : idle_) {
      if (e.conn->key == conn->key) ++same;
    }
    if (same >= kIdlePerAddress) {
      lock.unlock();
      ::close(fd);
      return;
    }
    if (idle_.size() >= kIdleTotal) {
      ::close(idle_.front().fd);
      idle_.erase(idle_.begin());
    }
    idle_.push_back(Idle{fd, std::move(conn), Clock::now()});
    if (!sweeper_) {
      try {
        std::thread([this] { sweep(); }).detach();
        sweeper_ = true;
      } catch (const std::system_error&) {
        // Without the sweeper, expired connections are still dropped on take.
      }
    }
  }

 private:
  struct Idle {
    int fd;
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };

  std::optional<Idle> takeLast(std::string_view key) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = idle_.size(); i-- > 0;) {
      if (idle_[i].conn->key != key) continue;
      Idle entry = std::move(idle_[i]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      return entry;
    }
    return std::nullopt;
  }

  // An idle connection must have nothing to say: end of stream or stray bytes
  // both mean it cannot carry another exchange.
  static bool quiet(int fd) {
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Closes connections idle for longer than the limit; entries are kept in
  // the order they were parked, so the first one expires first. With none,
  // it looks again after the limit: a connection parked meanwhile expires
  // later than that, so no put() ever has to wake it.
  void sweep() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (idle_.empty()) {
        wake_.wait_for(lock, kIdleLimit);
        continue;
      }
      auto deadline = idle_.front().since + kIdleLimit;
      if (Clock::now() < deadline) {
        wake_.wait_until(lock, deadline);
        continue;
      }
      auto now = Clock::now();
      while (!idle_.empty() && now - idle_.front().since >= kIdleLimit) {
        ::close(idle_.front().fd);
        idle_.erase(idle_.begin());
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Idle> idle_;
  bool sweeper_ = false;
};

// Never destroyed: the sweeper thread may wait on it until the process ends.
Pool& pool() {
  static Pool* instance = new Pool;
  return *instance;
}

const client_detail::ProxySettings& proxySettings() {
  static const client_detail::ProxySettings settings = [] {
    auto env = [](const char* upper, const char* lower) -> std::string_view {
      const char* v = std::getenv(upper);
      if (v == nullptr || *v == '\0') v = std::getenv(lower);
      return v == nullptr ? std::string_view() : std::string_view(v);
    };
    return client_detail::proxySettingsFrom(env("HTTP_PROXY", "http_proxy"),
                                            env("NO_PROXY", "no_proxy"));
  }();
  return settings;
}

// ---------------------------------------------------------------------------
// Connecting.

struct Dialed {
  tcp::socket socket;
  std::string cause;  // empty when connected
  bool v6 = false;
};

std::string endpointText(const tcp::endpoint& ep) {
  std::string address = ep.address().to_string();
  if (ep.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(ep.port());
}

void tune(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  int seconds = kKeepAliveSeconds;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

boost::system::error_code connectOutcome(tcp::socket& socket) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return boost::system::error_code(err, boost::system::system_category());
}

// Starts a connect and tells whether its outcome is known at once (in `ec`):
// a loopback service accepts before the event loop would be asked.
bool connectNow(tcp::socket& socket, const tcp::endpoint& ep, boost::system::error_code& ec) {
  ec = {};
  socket.non_blocking(true, ec);
  if (ec) return true;
  int r;
  do {
    r = ::connect(socket.native_handle(), ep.data(), static_cast<socklen_t>(ep.size()));
  } while (r != 0 && errno == EINTR);
  if (r == 0) return true;
  if (errno != EINPROGRESS) {
    ec.assign(errno, boost::system::system_category());
    return true;
  }
  pollfd p{socket.native_handle(), POLLOUT, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  ec = connectOutcome(socket);
  return true;
}

asio::awaitable<boost::system::error_code> connectTo(tcp::socket& socket, const tcp::endpoint& ep) {
  boost::system::error_code ec;
  if (connectNow(socket, ep, ec)) co_return ec;
  auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, kUse);
  if (wec) co_return wec;
  co_return connectOutcome(socket);
}

asio::awaitable<Dialed> dialEndpoints(const std::string& host, const std::string& port) {
  auto ex = co_await asio::this_coro::executor;
  Dialed out{tcp::socket(ex), {}};
  std::vector<tcp::endpoint> endpoints;
  unsigned long portNumber = port.size() <= 5 ? std::strtoul(port.c_str(), nullptr, 10) : 65536;
  if (portNumber > 65535) {
    out.cause = "dial tcp: address " + port + ": invalid port";
    co_return out;
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(address, static_cast<unsigned short>(portNumber));
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] =
        co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, kUse);
    if (rec) {
      out.cause = "dial tcp: lookup " + host + ": " +
                  (rec == asio::error::host_not_found ? std::string("no such host")
                                                      : lowerText(rec.message()));
      co_return out;
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  for (const tcp::endpoint& ep : endpoints) {
    out.socket.close(ec);
    out.socket.open(ep.protocol(), ec);
    if (ec) {
      out.cause = "dial tcp " + endpointText(ep) + ": socket: " + lowerText(ec.message());
      continue;
    }
    boost::system::error_code cec = co_await connectTo(out.socket, ep);
    if (!cec) {
      tune(out.socket);
      out.cause.clear();
      out.v6 = ep.address().is_v6();
      co_return out;
    }
    out.cause = "dial tcp " + endpointText(ep) + ": connect: " + lowerText(cec.message());
    if (cec == asio::error::operation_aborted) break;
  }
  if (endpoints.empty()) out.cause = "dial tcp: lookup " + host + ": no such host";
  out.socket.close(ec);
  co_return out;
}

asio::awaitable<Dialed> dial(const Url& peer) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  const std::string port = peer.port.empty() ? std::string("80") : peer.port;
  const std::string timedOut = "dial tcp " + peer.hostPort() + ": i/o timeout";
  asio::steady_timer limit(ex, kConnectLimit);

  // A literal address is dialled here, where a connect that completes at once
  // needs neither the timer nor the group that races it.
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(peer.host, ec);
  const unsigned long portNumber =
      port.size() <= 5 ? std::strtoul(port.c_str(), nullptr, 10) : 65536;
  if (!ec && portNumber <= 65535) {
    const tcp::endpoint ep(address, static_cast<unsigned short>(portNumber));
    Dialed out{tcp::socket(ex), {}};
    out.socket.open(ep.protocol(), ec);
    if (!ec) {
      if (!connectNow(out.socket, ep, ec)) {
        auto waited = co_await (out.socket.async_wait(tcp::socket::wait_write, kUse) ||
                                limit.async_wait(kUse));
        if (waited.index() == 1) {
          out.socket.close(ec);
          co_return Dialed{tcp::socket(ex), timedOut};
        }
        const auto [wec] = std::get<0>(waited);
        ec = wec ? wec : connectOutcome(out.socket);
      }
      if (!ec) {
        tune(out.socket);
        out.v6 = ep.address().is_v6();
        co_return out;
      }
      out.cause = "dial tcp " + endpointText(ep) + ": connect: " + lowerText(ec.message());
      out.socket.close(ec);
      co_return out;
    }
  }

  auto result = co_await (dialEndpoints(peer.host, port) || limit.async_wait(kUse));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return Dialed{tcp::socket(ex), timedOut};
}

// ---------------------------------------------------------------------------
// One exchange on one connection.

struct Inflater {
  z_stream z{};
  bool ready = false;
  bool started = false;  // a compressed byte has arrived
  bool ended = false;    // the current gzip member is complete
  std::unique_ptr<Bytef[]> input{new Bytef[kBufferSize]};

  Inflater() { ready = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
};

class Answer final : public ClientAnswer {
 public:
  Answer(tcp::socket socket, std::unique_ptr<Conn> conn)
      : socket_(std::move(socket)), conn_(std::move(conn)) {}

  ~Answer() override {
    if (!reusable()) return;
    boost::system::error_code ec;
    if (!pool().hasRoom(conn_->key)) {
      socket_.close(ec);
      return;
    }
    // A chunked answer grows the buffer; an idle connection keeps only the
    // room for the next head.
    if (conn_->buffer.capacity() > kHeadRead) conn_->buffer.shrink_to_fit();
    int fd = socket_.release(ec);
    if (!ec) pool().put(fd, std::move(conn_));
  }

  int status() const override { return parser_ ? parser_->get().result_int() : 0; }

  // Not a coroutine itself, so that a piece costs only the frames of the read
  // below it, which Asio's per-thread cache recycles.
  asio::awaitable<BodyRead> readSome(std::span<char> buffer) override {
    if (gzip_) return readInflated(buffer);
    return readRaw(buffer.data(), buffer.size());
  }

  std::string_view location() const {
    const auto& fields = parser_->get();
    auto it = fields.find(http::field::location);
    return it == fields.end() ? std::string_view() : std::string_view(it->value());
  }

  // Writes the request (the body chunked, as it arrives) and reads the
  // answer's head. Returns the cause of a failure, empty on success;
  // `answerBegun` tells whether any byte of an answer had arrived.
  asio::awaitable<std::string> send(std::string_view head, base::BodySource* body, bool isHead,
                                    bool& answerBegun) {
    std::string writeCause;
    if (body == nullptr) {
      std::array<asio::const_buffer, 4> parts{asio::buffer(head)};
      boost::system::error_code ec = co_await sendAll(parts);
      if (ec) writeCause = "write: " + lowerText(ec.message());
    } else {
      writeCause = co_await sendChunked(head, *body);
      if (!failure_.empty()) co_return failure_;  // the incoming body failed
    }

    // A service may answer, and close, before it has taken the whole body:
    // its answer counts, but the connection is done with.
    if (!writeCause.empty()) broken_ = true;
    conn_->buffer.reserve(kHeadRead);
    for (int informational = 0;; ++informational) {
      parser_.emplace();
      parser_->header_limit(kHeaderLimit);
      parser_->body_limit(boost::none);
      if (isHead) parser_->skip(true);
      auto [ec, n] = co_await http::async_read_header(socket_, conn_->buffer, *parser_, kUse);
      if (ec) {
        broken_ = true;
        answerBegun = answerBegun || parser_->got_some() || conn_->buffer.size() > 0;
        co_return writeCause.empty() ? readCause(ec) : writeCause;
      }
      answerBegun = true;
      int s = parser_->get().result_int();
      if (s < 100 || s >= 200 || s == 101) break;
      if (informational + 1 >= kMaxInformational) {
        broken_ = true;
        co_return "too many 1xx informational answers";
      }
    }
    if (!isHead) {
      auto it = parser_->get().find(http::field::content_encoding);
      if (it != parser_->get().end() && base::equalsIgnoreCase(it->value(), "gzip")) {
        gzip_ = std::make_unique<Inflater>();
      }
    }
    beginBody();
    co_return std::string();
  }

  // Reads and drops a little of the body, so that a short one leaves its
  // connection reusable.
  asio::awaitable<void> discard() {
    std::array<char, 1024> sink;
    for (std::size_t total = 0; total <= kDrainLimit;) {
      BodyRead r = co_await readRaw(sink.data(), sink.size());
      if (r.error || r.size == 0) break;
      total += r.size;
    }
  }

 private:
  bool reusable() const {
    return !broken_ && failure_.empty() && parser_ && bodyDone_ && parser_->keep_alive() &&
           !parser_->upgrade() && conn_ && conn_->buffer.size() == 0 && socket_.is_open();
  }

  // The parser has read the head. A sized or close-delimited body is then
  // read straight into the caller's buffer; only a chunked one goes through
  // the parser, which removes the framing.
  void beginBody() {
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

  void fail(std::string cause) {
    broken_ = true;
    failure_ = std::move(cause);
  }

  // What the socket holds now, without waiting: a body that arrives faster
  // than it is copied is read without a trip through the event loop, which
  // would hand the task to another I/O thread for every piece.
  std::size_t receiveNow(char* data, std::size_t size, boost::system::error_code& ec) {
    return base::receiveNow(socket_.native_handle(), data, size, ec);
  }

  // At least one byte, or end of stream, or the socket's error.
  asio::awaitable<std::size_t> receive(char* data, std::size_t size,
                                       boost::system::error_code& ec) {
    std::size_t n = receiveNow(data, size, ec);
    if (ec != asio::error::would_block) co_return n;
    auto [rec, got] = co_await socket_.async_read_some(asio::buffer(data, size), kUse);
    ec = rec;
    co_return got;
  }

  std::size_t takeBuffered(char* data, std::size_t size) {
    std::size_t n = std::min(size, conn_->buffer.size());
    if (n == 0) return 0;
    std::memcpy(data, conn_->buffer.data().data(), n);
    conn_->buffer.consume(n);
    return n;
  }

  // Writes `parts` whole. What the socket takes at once leaves without a
  // trip through the event loop; only the rest waits for room.
  asio::awaitable<boost::system::error_code> sendAll(std::array<asio::const_buffer, 4>& parts) {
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
      n = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return boost::system::error_code(errno, boost::system::system_category());
    }
    std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    for (asio::const_buffer& part : parts) {
      std::size_t k = std::min(sent, part.size());
      part += k;
      sent -= k;
    }
    if (asio::buffer_size(parts) == 0) co_return boost::system::error_code();
    auto [ec, written] = co_await asio::async_write(socket_, parts, kUse);
    co_return ec;
  }

  // Returns the cause of a failed write, empty when the body went out whole.
  // A failure of the incoming body is left in failure_.
  asio::awaitable<std::string> sendChunked(std::string_view head, base::BodySource& body) {
    if (!conn_->sendBuffer) conn_->sendBuffer.reset(new char[kBufferSize]);
    char* data = conn_->sendBuffer.get();
    static constexpr std::string_view kCrlf = "\r\n";
    static constexpr std::string_view kLast = "0\r\n\r\n";
    std::string_view pendingHead = head;  // sent with the first piece
    for (;;) {
      BodyRead piece = co_await body.readSome(std::span<char>(data, kBufferSize));
      if (piece.error) {
        broken_ = true;
        failure_ = piece.error.text();
        co_return std::string();
      }
      char sizeLine[24];
      std::array<asio::const_buffer, 4> parts;
      parts[0] = asio::buffer(pendingHead);
      if (piece.size == 0) {
        parts[1] = asio::buffer(kLast);
      } else {
        int n = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", piece.size);
        parts[1] = asio::buffer(sizeLine, static_cast<std::size_t>(n));
        parts[2] = asio::buffer(data, piece.size);
        parts[3] = asio::buffer(kCrlf);
      }
      boost::system::error_code ec = co_await sendAll(parts);
      if (ec) co_return "write: " + lowerText(ec.message());
      if (piece.size == 0) co_return std::string();
      pendingHead = {};
    }
  }

  asio::awaitable<BodyRead> readRaw(char* data, std::size_t size) {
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
  asio::awaitable<BodyRead> readChunked(char* data, std::size_t size) {
    auto& body = parser_->get().body();
    // Each round either returns, or consumes input, or adds input.
    for (;;) {
      if (conn_->buffer.size() > 0) {
        body.data = data;
        body.size = size;
        boost::system::error_code ec;
        std::size_t used = parser_->put(conn_->buffer.data(), ec);
        conn_->buffer.consume(used);
        std::size_t got = size - body.size;
        body.data = nullptr;
        body.size = 0;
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

  asio::awaitable<BodyRead> readInflated(std::span<char> out) {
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

  enum class Framing { none, sized, chunked, untilClose };

  tcp::socket socket_;
  std::unique_ptr<Conn> conn_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::unique_ptr<Inflater> gzip_;
  std::string failure_;  // once reading failed, every later read fails alike
  bool broken_ = false;  // the connection cannot carry another exchange
  Framing framing_ = Framing::none;
  std::uint64_t remaining_ = 0;  // of a sized body
  bool bodyDone_ = false;        // the answer's body has been read to its end
};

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

struct Trip {
  std::unique_ptr<Answer> answer;
  std::string cause;
};

// One request and its answer's head, on an idle connection when there is
// one. A parked connection that the service closed meanwhile fails before any
// answer arrives; such a request is sent again once on a new connection when
// it has no body (a body cannot be read twice).
asio::awaitable<Trip> roundTrip(const Url& url, std::string_view method, base::BodySource* body) {
  auto ex = co_await asio::this_coro::executor;
  const client_detail::ProxySettings& proxy = proxySettings();
  bool viaProxy =
      proxy.configured &&
      !client_detail::bypassesProxy(url.host, url.port.empty() ? std::string_view("80") : url.port,
                                    proxy.noProxy);
  if (viaProxy && !proxy.error.empty()) co_return Trip{nullptr, proxy.error};
  const Url& peer = viaProxy ? proxy.url : url;
  std::string key = viaProxy ? "proxy " + peer.hostPort() : peer.hostPort();
  bool isHead = method == "HEAD";
  std::string head = requestHead(url, method, viaProxy, body != nullptr, !isHead);

  for (int attempt = 0; attempt < 2; ++attempt) {
    tcp::socket socket(ex);
    std::unique_ptr<Conn> conn;
    bool reused = false;
    if (attempt == 0) {
      Pool::Taken taken = pool().take(key);
      if (taken.fd >= 0) {
        boost::system::error_code ec;
        socket.assign(taken.conn->v6 ? tcp::v6() : tcp::v4(), taken.fd, ec);
        if (ec) {
          ::close(taken.fd);
        } else {
          conn = std::move(taken.conn);
          reused = true;
        }
      }
    }
    if (!reused) {
      Dialed dialed = co_await dial(peer);
      if (!dialed.cause.empty()) {
        co_return Trip{nullptr, viaProxy ? "proxyconnect tcp: " + dialed.cause : dialed.cause};
      }
      socket = std::move(dialed.socket);
      conn = std::make_unique<Conn>();
      conn->key = key;
      conn->v6 = dialed.v6;
    }
    auto answer = std::make_unique<Answer>(std::move(socket), std::move(conn));
    bool answerBegun = false;
    std::string cause = co_await answer->send(head, body, isHead, answerBegun);
    if (cause.empty()) co_return Trip{std::move(answer), {}};
    if (!(reused && body == nullptr && !answerBegun)) co_return Trip{nullptr, std::move(cause)};
  }
  co_return Trip{nullptr, "EOF"};  // not reached: the second attempt always returns
}

}  // namespace

asio::awaitable<std::pair<std::unique_ptr<ClientAnswer>, base::Error>> forward(
    std::string_view method, std::string_view target, base::BodySource* body) {
  using Result = std::pair<std::unique_ptr<ClientAnswer>, base::Error>;
  Url url;
  std::string reason;
  if (!client_detail::parseUrl(target, url, reason)) {
    co_return Result{nullptr, base::Error("parse " + quoted(target) + ": " + reason)};
  }
  // Errors name the method of the first request, as the caller sent it.
  auto fail = [method](const Url& u, const std::string& cause) {
    return Result{nullptr, base::Error(client_detail::methodWord(method) + " " + quoted(u.text) +
                                       ": " + cause)};
  };
  std::string current(method);
  if (!validMethod(current)) co_return fail(url, "invalid method " + quoted(current));

  base::BodySource* sending = body;
  for (int requests = 1;; ++requests) {
    if (url.scheme != "http")
      co_return fail(url, "unsupported protocol scheme " + quoted(url.scheme));
    if (url.host.empty()) co_return fail(url, "http: no Host in request URL");

    Trip trip = co_await roundTrip(url, current, sending);
    if (!trip.answer) co_return fail(url, trip.cause);
    std::unique_ptr<Answer> answer = std::move(trip.answer);

    int status = answer->status();
    std::string_view location = answer->location();
    bool follow = false;
    if (status == 301 || status == 302 || status == 303) {
      if (location.empty()) {
        co_return fail(url, std::to_string(status) + " response missing Location header");
      }
      follow = true;
      if (current != "GET" && current != "HEAD") current = "GET";
      sending = nullptr;
    } else if ((status == 307 || status == 308) && !location.empty() && sending == nullptr) {
      follow = true;
    }
    if (!follow) co_return Result{std::move(answer), base::Error()};

    Url next;
    if (!client_detail::resolveLocation(url, location, next, reason)) {
      co_return fail(url, "failed to parse Location header " + quoted(location) + ": " + reason);
    }
    if (requests >= kMaxRequests) co_return fail(next, "stopped after 10 redirects");
    co_await answer->discard();
    answer.reset();
    url = std::move(next);
  }
}

}  // namespace web
