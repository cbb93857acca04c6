/*
 * Runs web::forward against real loopback sockets and checks both what it sends and what it hands
 * back. A Service thread takes one connection at a time, parses each request into a Received,
 * records it and lets the test's handler choose the Reply; fetch runs one forward and gathers the
 * result in an Outcome. Idle connections outlive a fetch, so the number of accepted connections
 * shows whether one was reused. Generated bodies follow patternAt, which lets either end check
 * them without holding them. The proxy variables must be set before the first forward.
 */
#include "web/client/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;

constexpr int kWaitMs = 10000;  // a stuck peer fails the test instead of hanging it
// Only this much of a body (1 MiB) is kept for comparison; the rest is counted and checked against
// the pattern, so the memory tests do not measure the test's own copies.
constexpr std::size_t kKeptBody = 1 << 20;
// 64 MiB, four times the 16 MiB of growth that the streaming tests allow, so a body held whole
// goes over the limit.
constexpr std::uint64_t kLarge = 64ull << 20;

// The byte at offset i of a generated body: position-dependent, so a lost or
// repeated piece shows.
char patternAt(std::uint64_t i) { return static_cast<char>((i ^ (i >> 8) ^ (i >> 17)) & 0xff); }

// Read without allocating, so that sampling does not disturb what it measures.
std::size_t residentBytes() {
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  // Zero-filled and read one byte short, so the text is terminated whatever the length read.
  char text[128] = {};
  ssize_t n = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) ::close(fd);
  if (n <= 0) return 0;
  // The first field is the total size and the second the resident size, both in pages. "5000 300
  // ..." with pages of 4096 bytes gives 300 * 4096 = 1228800.
  const char* resident = std::strchr(text, ' ');
  if (resident == nullptr) return 0;
  return std::strtoull(resident + 1, nullptr, 10) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Folds ASCII letters only and ignores the locale, which is enough for header names and codings.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string gzip(const std::string& plain) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // framing.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound is an upper limit for this stream, so a single deflate call with Z_FINISH can
  // reach the end; the string is cut to the real length afterwards.
  std::string out(deflateBound(&z, plain.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Port 0 lets the kernel choose a free port, which getsockname then reads back into *port. The
// descriptor belongs to the caller.
int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// ---------------------------------------------------------------------------
// A tiny HTTP service on loopback, one thread, one connection at a time.

struct Received {
  int connection = 0;  // which accepted connection carried it, from 0
  std::string method;
  std::string target;
  std::string version;
  // Kept in order of arrival with duplicates, so a header sent twice shows up in a comparison.
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;
  std::string body;  // the first kKeptBody bytes
  std::uint64_t bodySize = 0;
  bool patterned = true;  // the body is the generated pattern so far

  // Returns the first match, ignoring case. A missing header and an empty one both give "", so
  // has() is needed to tell them apart.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (lower(n) == lower(std::string(name))) return v;
    }
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (lower(n) == lower(std::string(name))) return true;
    }
    return false;
  }
};

// What a handler wants sent back. bytes go out first, then stream runs if it is set, and close is
// looked at last; a stream that returns false also ends the connection.
struct Reply {
  std::string bytes;                             // written as they are
  std::function<bool(int fd, int wake)> stream;  // then this, when set
  bool close = false;                            // close the connection afterwards
};

// The length is computed from body, and extra must consist of whole header lines, each with its
// own CRLF. For 200 and "ok" the header block has Content-Length: 2, and the connection stays
// open.
Reply answer(int status, const std::string& body, const std::string& extra = "") {
  return Reply{"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body,
               nullptr, false};
}

// True only if fd is ready and wake is silent, so a stopping service wins over pending data. A
// hangup or error on fd counts as ready too and surfaces in the send or recv that follows; a
// timeout gives false.
bool waitFor(int fd, int wake, short events) {
  pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
  int n = ::poll(fds, 2, kWaitMs);
  return n > 0 && fds[1].revents == 0 && fds[0].revents != 0;
}

bool sendAll(int fd, int wake, const char* data, std::size_t size) {
  while (size > 0) {
    if (!waitFor(fd, wake, POLLOUT)) return false;
    // POLLOUT promises only some room, so a blocking send of a large buffer could sit where wake
    // cannot reach it. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that
    // would end the test program.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A full socket buffer sends the loop back to waiting; only other errors give up.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Buffers what one connection delivers. line and exact draw on the same buffer, so body bytes that
// arrive together with the headers are kept; the same Reader must therefore serve the connection
// for as long as it lasts.
class Reader {
 public:
  Reader(int fd, int wake) : fd_(fd), wake_(wake) {}

  bool line(std::string& out) {
    for (int rounds = 0; rounds < 100000; ++rounds) {
      // The search starts at pos_ again after each fill, so a CRLF split between two receives is
      // still found. The CRLF is consumed but not returned.
      std::size_t end = buf_.find("\r\n", pos_);
      if (end != std::string::npos) {
        out = buf_.substr(pos_, end - pos_);
        pos_ = end + 2;
        return true;
      }
      if (!fill()) return false;
    }
    return false;
  }

  template <class Sink>
  bool exact(std::uint64_t n, Sink sink) {
    while (n > 0) {
      // Fills only when the buffer is used up, so take is at least 1 and the loop advances. A
      // count of 0 succeeds without touching the socket.
      if (pos_ == buf_.size() && !fill()) return false;
      std::size_t take = std::min<std::uint64_t>(n, buf_.size() - pos_);
      sink(buf_.data() + pos_, take);
      pos_ += take;
      n -= take;
    }
    return true;
  }

 private:
  bool fill() {
    // The consumed front is dropped only once it exceeds 65536 bytes, which avoids moving the
    // remainder at each receive while keeping the buffer small during a large upload.
    if (pos_ > (1u << 16)) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    if (!waitFor(fd_, wake_, POLLIN)) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // The peer's orderly close (0) and an error are treated alike: no more input.
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  int wake_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// Owns the listener, the wake descriptor and the thread. Handlers run on that thread, so whatever
// they capture by reference must outlive the Service and be synchronised if the test touches it
// meanwhile.
class Service {
 public:
  using Handler = std::function<Reply(const Received&)>;

  explicit Service(Handler handler, int listenFd = -1) : handler_(std::move(handler)) {
    // A given listener is taken over and closed by the destructor; its port is read back from the
    // socket. Otherwise a new one is opened.
    listen_ = listenFd >= 0 ? listenFd : listenLoopback(&port_);
    if (listenFd >= 0) {
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, since serve uses listen_ and wake_ at once.
    thread_ = std::thread([this] { serve(); });
  }

  ~Service() {
    // Nothing reads the eventfd, so after this write it stays readable and any wait in the thread,
    // now or later, gives up. The descriptors are closed after the join because the thread polls
    // them until then.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(listen_);
    ::close(wake_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& pathQuery) const { return "http://" + address() + pathQuery; }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Returns a copy made under the lock, as the service thread may be appending.
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    // The next connection is accepted only when the current one has ended. A client that opens a
    // second while holding the first idle waits until the first is closed or its wait of kWaitMs
    // runs out.
    for (int i = 0; i < 1000; ++i) {
      if (!waitFor(listen_, wake_, POLLIN)) return;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Counted on accept, before a request is read, so accepted() includes connections that
      // carried nothing.
      int index = accepted_++;
      serveConnection(fd, index);
      ::close(fd);
    }
  }

  void serveConnection(int fd, int index) {
    // Shared by all requests of the connection, because bytes of the next request may already be
    // in its buffer. Returning from this method makes serve close the connection.
    Reader in(fd, wake_);
    for (int requests = 0; requests < 1000; ++requests) {
      Received r;
      r.connection = index;
      std::string line;
      if (!in.line(line)) return;
      // For "GET /x HTTP/1.1" a is 3 and b is 6, which gives "GET", the two characters "/x" and
      // "HTTP/1.1". The target is kept exactly as sent.
      std::size_t a = line.find(' ');
      std::size_t b = line.find(' ', a + 1);
      r.method = line.substr(0, a);
      r.target = line.substr(a + 1, b - a - 1);
      r.version = line.substr(b + 1);
      for (int h = 0; h < 1000; ++h) {
        if (!in.line(line)) return;
        if (line.empty()) break;
        std::size_t colon = line.find(':');
        std::size_t value = line.find_first_not_of(' ', colon + 1);
        r.headers.emplace_back(line.substr(0, colon),
                               value == std::string::npos ? "" : line.substr(value));
      }
      auto sink = [&r](const char* data, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
          // bodySize still counts only the earlier pieces here, so it is the offset of data[0] in
          // the whole body. It is raised after the check.
          if (data[k] != patternAt(r.bodySize + k)) r.patterned = false;
        }
        if (r.body.size() < kKeptBody) r.body.append(data, std::min(n, kKeptBody - r.body.size()));
        r.bodySize += n;
      };
      r.chunked = lower(r.header("Transfer-Encoding")) == "chunked";
      if (r.chunked) {
        for (int chunks = 0;; ++chunks) {
          if (chunks > 1 << 22 || !in.line(line)) return;
          // Parsing stops at the first character that is not a hex digit, so a chunk extension
          // after ";" is ignored.
          std::uint64_t size = std::strtoull(line.c_str(), nullptr, 16);
          if (size == 0) {
            // Trailer fields are read up to the blank line; left in the buffer, they would be
            // taken for the next request line.
            for (int t = 0; t < 100 && in.line(line) && !line.empty(); ++t) {
            }
            break;
          }
          // The second read takes the CRLF that follows the chunk's data.
          if (!in.exact(size, sink) || !in.line(line)) return;
        }
      } else if (r.has("Content-Length")) {
        if (!in.exact(std::strtoull(r.header("Content-Length").c_str(), nullptr, 10), sink)) return;
      }
      {
        // Recorded before the handler runs and the reply is sent, so a test that has its answer
        // finds the request in received(). The lock is released before the handler is called.
        std::lock_guard lock(mutex_);
        received_.push_back(r);
      }
      Reply reply = handler_(r);
      if (!sendAll(fd, wake_, reply.bytes.data(), reply.bytes.size())) return;
      if (reply.stream && !reply.stream(fd, wake_)) return;
      if (reply.close) return;
    }
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  int wake_ = -1;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<Received> received_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// The client side.

// An incoming request body: given pieces, or a generated pattern of `size`
// bytes handed out in pieces of at most 20000 bytes.
class Body : public base::BodySource {
 public:
  explicit Body(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  // The argument's type picks the mode: a list of pieces, or a 64-bit count of pattern bytes.
  explicit Body(std::uint64_t generated) : generated_(generated), generating_(true) {}

  asio::awaitable<base::BodyRead> readSome(std::span<char> buffer) override {
    if (generating_) {
      if (++calls_ % 64 == 0) peak_ = std::max(peak_, residentBytes());
      // Once sent_ reaches generated_ this is 0, and a read of size 0 without an error is the end
      // of the body.
      std::size_t n = std::min<std::uint64_t>({buffer.size(), 20000, generated_ - sent_});
      for (std::size_t k = 0; k < n; ++k) buffer[k] = patternAt(sent_ + k);
      sent_ += n;
      co_return base::BodyRead{n, {}};
    }
    if (next_ == pieces_.size()) co_return base::BodyRead{};
    // Each call hands out one piece, so a piece has to fit the buffer. The piece "!fail" stands
    // for a client that breaks off.
    const std::string& piece = pieces_[next_++];
    if (piece == "!fail") co_return base::BodyRead{0, base::Error("client went away")};
    std::size_t n = std::min(buffer.size(), piece.size());
    std::memcpy(buffer.data(), piece.data(), n);
    co_return base::BodyRead{n, {}};
  }

  std::size_t peak() const { return peak_; }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::uint64_t generated_ = 0;
  std::uint64_t sent_ = 0;
  bool generating_ = false;
  std::size_t calls_ = 0;
  std::size_t peak_ = 0;
};

// Keeps the two places of failure apart: error means there was no answer and status stays 0, while
// readError came later, with the status and part of the body already received.
struct Outcome {
  base::Error error;  // of forward
  int status = 0;
  std::optional<std::uint64_t> declared;
  std::string body;  // the first kKeptBody bytes
  std::uint64_t size = 0;
  bool patterned = true;
  base::Error readError;
  std::size_t peak = 0;  // highest resident size seen while reading
};

// Runs one forward on a fresh io_context and reads its answer, at most
// `readLimit` bytes of it, in reads of `piece` bytes; the answer is released
// before the context ends.
Outcome fetch(const std::string& method, const std::string& target,
              base::BodySource* body = nullptr, std::uint64_t readLimit = UINT64_MAX,
              std::size_t piece = 32 * 1024) {
  // Each call has its own context, so a connection reused by a later fetch must be able to move
  // from a finished context to a new one.
  asio::io_context ioc;
  Outcome out;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto [answer, error] = co_await web::forward(method, target, body);
        out.error = error;
        if (!answer) co_return;
        out.status = answer->status();
        out.declared = answer->declaredLength();
        std::vector<char> buf(piece);
        // The limit is tested between reads, so the last read can go past it: a limit of 10 with
        // pieces of 32768 bytes makes one read of whatever it returns.
        for (std::uint64_t rounds = 0; rounds < (1ull << 28) && out.size < readLimit; ++rounds) {
          auto r = co_await answer->readSome(buf);
          if (r.error) {
            out.readError = r.error;
            break;
          }
          if (r.size == 0) break;
          for (std::size_t k = 0; k < r.size; ++k) {
            if (buf[k] != patternAt(out.size + k)) out.patterned = false;
          }
          if (out.body.size() < kKeptBody) {
            out.body.append(buf.data(), std::min<std::size_t>(r.size, kKeptBody - out.body.size()));
          }
          out.size += r.size;
          // Round 0 is sampled as well, so peak is set even for a short body.
          if (rounds % 64 == 0) out.peak = std::max(out.peak, residentBytes());
        }
      },
      [](std::exception_ptr e) {
        // Rethrown out of run(), so an unexpected exception fails the test instead of leaving an
        // empty Outcome.
        if (e) std::rethrow_exception(e);
      });
  ioc.run();
  return out;
}

// Appends the pattern from `from`, `size` bytes, in chunked framing: chunk
// sizes cycle through `sizes`, every third chunk line carries an extension.
void appendChunkedPattern(std::string& out, std::uint64_t from, std::uint64_t size,
                          const std::vector<std::size_t>& sizes) {
  std::uint64_t at = from;
  for (std::size_t i = 0; at < from + size; ++i) {
    // The last chunk is cut to fit. For 100000 bytes and sizes 1, 2, 4093, 70000, 15, the first
    // eight chunks carry 78207 bytes, so the ninth has 21793 instead of 70000. The ending zero
    // chunk is left to the caller.
    std::size_t n = std::min<std::uint64_t>(sizes[i % sizes.size()], from + size - at);
    char line[32];
    // The extended lines also use upper-case hex, so both letter cases are parsed: 4093 as the
    // third chunk is written FFD.
    std::snprintf(line, sizeof line, i % 3 == 2 ? "%zX;ext=\"v\"\r\n" : "%zx\r\n", n);
    out += line;
    std::size_t start = out.size();
    out.resize(start + n);
    for (std::size_t k = 0; k < n; ++k) out[start + k] = patternAt(at + k);
    out += "\r\n";
    at += n;
  }
}

std::string patternText(std::uint64_t size) {
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = patternAt(i);
  return out;
}

// The proxy is read from the environment once, before the first forward: it
// is set for the whole test program, with a listener that stands for it.
class ProxyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    int port = 0;
    listenFd = listenLoopback(&port);
    // Overrides whatever the surrounding environment holds. The lower-case names are removed so
    // that no outside value can compete with these.
    setenv("HTTP_PROXY", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    setenv("NO_PROXY", "bypass.example", 1);
    unsetenv("http_proxy");
    unsetenv("no_proxy");
  }
  // Static so that the proxy test can take the listener over; -1 means there is none.
  static inline int listenFd = -1;
};
// Registered during static initialisation, before any test runs. GoogleTest takes ownership of the
// object.
[[maybe_unused]] const auto* const kProxyEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProxyEnvironment);

// ---------------------------------------------------------------------------

TEST(Client, TargetReachesTheServiceByteForByte) {
  Service service([](const Received&) { return answer(200, "ok"); });
  // Holds an escaped slash, an escape that is not valid hex, raw UTF-8 bytes and quotes. Decoding,
  // normalising or escaping any of them again would change the target compared below.
  const std::string pathQuery = "/a%20b/%2F%zz/\xc3\xbc/x;y?q=%41&r=/s%2f&t=\"u\"";
  Outcome out = fetch("GET", service.url(pathQuery));
  ASSERT_FALSE(out.error) << out.error.text();
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "ok");
  auto got = service.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, pathQuery);
  EXPECT_EQ(got[0].version, "HTTP/1.1");
}

TEST(Client, SendsOnlyItsOwnHeaders) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Service service([](const Received&) { return answer(200, ""); });
  const std::string host = service.address();
  struct Case {
    const char* method;
    std::vector<std::string> body;
    Headers headers;
  };
  // Full lists, so an additional header fails too. HEAD does not offer gzip, and only the request
  // with a body has Transfer-Encoding.
  const Case cases[] = {
      {"GET", {}, {{"Host", host}, {"User-Agent", "yardmaster/1"}, {"Accept-Encoding", "gzip"}}},
      {"DELETE", {}, {{"Host", host}, {"User-Agent", "yardmaster/1"}, {"Accept-Encoding", "gzip"}}},
      {"HEAD", {}, {{"Host", host}, {"User-Agent", "yardmaster/1"}}},
      {"POST",
       {"x"},
       {{"Host", host},
        {"User-Agent", "yardmaster/1"},
        {"Transfer-Encoding", "chunked"},
        {"Accept-Encoding", "gzip"}}},
  };
  for (const Case& c : cases) {
    Body body(c.body);
    // An empty list means no body source at all, which differs from a source that yields nothing.
    Outcome out = fetch(c.method, service.url("/h"), c.body.empty() ? nullptr : &body);
    ASSERT_FALSE(out.error) << out.error.text();
    Received r = service.received().back();
    EXPECT_EQ(r.method, c.method);
    // Order is not part of the check, so both sides are sorted; a duplicate still shows.
    Headers sorted = r.headers;
    Headers expected = c.headers;
    std::sort(sorted.begin(), sorted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected) << c.method;
  }
}

TEST(Client, BodyGoesOutChunkedAsItArrives) {
  Service service([](const Received& r) { return answer(200, "got " + r.body); });
  {
    Body body({"{\"name\":", "\"web\"", "}"});
    Outcome out = fetch("POST", service.url("/services"), &body);
    ASSERT_FALSE(out.error) << out.error.text();
    EXPECT_EQ(out.body, "got {\"name\":\"web\"}");
  }
  {
    // A source that ends at once is still a body: the request is chunked and consists of the last
    // chunk alone.
    Body empty(std::vector<std::string>{});
    Outcome out = fetch("PUT", service.url("/empty"), &empty);
    ASSERT_FALSE(out.error) << out.error.text();
  }
  auto got = service.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].chunked);
  EXPECT_FALSE(got[0].has("Content-Length"));
  EXPECT_EQ(got[0].body, "{\"name\":\"web\"}");
  EXPECT_TRUE(got[1].chunked);
  EXPECT_EQ(got[1].bodySize, 0u);
}

TEST(Client, FailingIncomingBodyFailsTheExchange) {
  Service service([](const Received&) { return answer(200, ""); });
  // The first piece is delivered before the failure, so the exchange breaks off in the middle of
  // the upload.
  Body body({"part", "!fail"});
  Outcome out = fetch("POST", service.url("/p"), &body);
  EXPECT_EQ(out.error.text(), "Post \"" + service.url("/p") + "\": client went away");
}

TEST(Client, GzipAnswersAreDecoded) {
  std::string plain;
  // At most 11 bytes a line, so the text stays below 220000 bytes and fits in what Outcome keeps,
  // yet takes several reads.
  for (int i = 0; i < 20000; ++i) plain += "line " + std::to_string(i) + "\n";
  const std::string packed = gzip(plain);
  // Two complete gzip members back to back form one gzip stream, so decoding must go on after the
  // first one ends.
  const std::string two = gzip("first,") + gzip("second");
  Service service([&](const Received& r) {
    if (r.target == "/one") return answer(200, packed, "Content-Encoding: gzip\r\n");
    if (r.target == "/upper") return answer(200, packed, "Content-Encoding: GZIP\r\n");
    if (r.target == "/members") return answer(200, two, "Content-Encoding: gzip\r\n");
    if (r.target == "/empty") return answer(200, "", "Content-Encoding: gzip\r\n");
    if (r.target == "/cut")
      return answer(200, packed.substr(0, packed.size() / 2), "Content-Encoding: gzip\r\n");
    if (r.target == "/bad") return answer(200, "not gzip at all", "Content-Encoding: gzip\r\n");
    return answer(200, packed, "Content-Encoding: br\r\n");
  });
  struct Case {
    const char* path;
    std::string body;
    bool readFails;
  };
  const Case cases[] = {
      {"/one", plain, false},    {"/upper", plain, false}, {"/members", "first,second", false},
      {"/empty", "", false},     {"/cut", "", true},       {"/bad", "", true},
      {"/other", packed, false},  // not gzip: passed on as it came
  };
  for (const Case& c : cases) {
    Outcome out = fetch("GET", service.url(c.path));
    ASSERT_FALSE(out.error) << out.error.text();
    // A body that cannot be decoded does not fail forward, since the status and headers were good;
    // the error appears while reading.
    EXPECT_EQ(bool(out.readError), c.readFails) << c.path << ": " << out.readError.text();
    if (!c.readFails) {
      EXPECT_EQ(out.body, c.body) << c.path;
    }
  }
}

TEST(Client, FollowsSeeOtherChainsWithGet) {
  Service service([](const Received& r) {
    if (r.target == "/r1") return answer(302, "", "Location: /r2\r\n");
    if (r.target == "/r2")
      return answer(301, "moved",
                    "Location: http://127.0.0.1:" + r.header("Host").substr(10) + "/r3\r\n");
    if (r.target == "/r3") return answer(303, "", "Location: r4?x=1\r\n");
    return answer(200, "final " + r.method);
  });
  Body body({"payload"});
  Outcome out = fetch("POST", service.url("/r1"), &body);
  ASSERT_FALSE(out.error) << out.error.text();
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "final GET");
  auto got = service.received();
  ASSERT_EQ(got.size(), 4u);
  const char* targets[] = {"/r1", "/r2", "/r3", "/r4?x=1"};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].target, targets[i]);
    // The first redirect turns the POST into a GET without its body, and the later hops stay that
    // way.
    EXPECT_EQ(got[i].method, i == 0 ? "POST" : "GET");
    EXPECT_EQ(got[i].has("Transfer-Encoding"), i == 0) << i;
    EXPECT_EQ(got[i].header("Host"), service.address());
  }
  EXPECT_EQ(got[0].body, "payload");
  EXPECT_EQ(service.accepted(), 1) << "short redirect bodies are drained and the connection reused";

  // HEAD is not turned into GET; it stays HEAD along the whole chain.
  Outcome head = fetch("HEAD", service.url("/r1"));
  ASSERT_FALSE(head.error) << head.error.text();
  EXPECT_EQ(service.received().back().method, "HEAD");
}

TEST(Client, StopsAfterTenRequests) {
  Service service([](const Received& r) {
    // Skips the four characters of "/hop", so "/hop7" gives 7 and redirects to /hop8.
    int n = std::atoi(r.target.c_str() + 4);
    return answer(302, "", "Location: /hop" + std::to_string(n + 1) + "\r\n");
  });
  Outcome out = fetch("GET", service.url("/hop1"));
  // The error names the URL that would have been the eleventh request, while the service saw only
  // ten.
  EXPECT_EQ(out.error.text(), "Get \"" + service.url("/hop11") + "\": stopped after 10 redirects");
  EXPECT_EQ(service.received().size(), 10u);

  // The other side of the limit: /hop10 is the tenth request and answers 200, so a chain of nine
  // redirects still succeeds.
  Service nine([](const Received& r) {
    int n = std::atoi(r.target.c_str() + 4);
    if (n == 10) return answer(200, "tenth");
    return answer(307, "", "Location: /hop" + std::to_string(n + 1) + "\r\n");
  });
  Outcome ok = fetch("GET", nine.url("/hop1"));
  ASSERT_FALSE(ok.error) << ok.error.text();
  EXPECT_EQ(ok.body, "tenth");
}

TEST(Client, TemporaryRedirects) {
  Service service([](const Received& r) {
    if (r.target == "/t307") return answer(307, "moved", "Location: /dest\r\n");
    if (r.target == "/t308") return answer(308, "moved", "Location: /dest\r\n");
    if (r.target == "/bare307") return answer(307, "no location");
    if (r.target == "/bare301") return answer(301, "no location");
    return answer(200, "dest " + r.method);
  });
  {  // with a body: the redirect itself is the answer
    // A 307 asks for the same body again, but the source was used up by the first request, so the
    // redirect cannot be followed.
    Body body({"data"});
    Outcome out = fetch("POST", service.url("/t307"), &body);
    ASSERT_FALSE(out.error) << out.error.text();
    EXPECT_EQ(out.status, 307);
    EXPECT_EQ(out.body, "moved");
  }
  {  // without one: followed with the same method
    Outcome out = fetch("PUT", service.url("/t308"));
    ASSERT_FALSE(out.error) << out.error.text();
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "dest PUT");
  }
  {
    Outcome out = fetch("GET", service.url("/bare307"));
    ASSERT_FALSE(out.error) << out.error.text();
    EXPECT_EQ(out.status, 307);
    EXPECT_EQ(out.body, "no location");
  }
  {
    // Unlike the 307 above, a 301 without Location is an error and not an answer.
    Outcome out = fetch("DELETE", service.url("/bare301"));
    EXPECT_EQ(out.error.text(),
              "Delete \"" + service.url("/bare301") + "\": 301 response missing Location header");
  }
}

TEST(Client, StatusOfTheServiceIsPassedOn) {
  Service service([](const Received& r) {
    return answer(r.target == "/missing" ? 404 : 500, "body of " + r.target);
  });
  Outcome missing = fetch("GET", service.url("/missing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "body of /missing");
  Outcome broken = fetch("GET", service.url("/broken"));
  EXPECT_EQ(broken.status, 500);
}

TEST(Client, ExchangeFailureTexts) {
  int port = 0;
  // Binding and closing again yields a port that was free a moment ago, so connecting to it is
  // refused.
  int fd = listenLoopback(&port);
  ::close(fd);  // nothing listens there now
  const std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/x?y";
  struct Case {
    const char* method;
    std::string target;
    std::string text;
  };
  // Only the first two targets reach the network. Those that do not parse are reported without the
  // method, and the quoted target has its quotes and backslashes escaped.
  const Case cases[] = {
      {"GET", refused,
       "Get \"" + refused + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
           ": connect: connection refused"},
      {"POST", refused,
       "Post \"" + refused + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
           ": connect: connection refused"},
      {"GET", "http:///x", "Get \"http:///x\": http: no Host in request URL"},
      {"PATCH", "http:///", "Patch \"http:///\": http: no Host in request URL"},
      {"GET", "ftp://h/x", "Get \"ftp://h/x\": unsupported protocol scheme \"ftp\""},
      {"GET", "http://127.0.0.1:99999/",
       "Get \"http://127.0.0.1:99999/\": dial tcp: address 99999: invalid port"},
      {"GET", "http://a b/x", "parse \"http://a b/x\": invalid character \" \" in host name"},
      {"GET", "http://host:x/", "parse \"http://host:x/\": invalid port \":x\" after host"},
      {"GET", "http://a\"b\\c/",
       "parse \"http://a\\\"b\\\\c/\": invalid character \"\\\"\" in host name"},
      {"GET", "http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
  };
  for (const Case& c : cases) {
    Outcome out = fetch(c.method, c.target);
    EXPECT_EQ(out.error.text(), c.text);
  }
}

TEST(Client, MalformedOrMissingAnswers) {
  Service service([](const Received& r) {
    if (r.target == "/garbage") return Reply{"garbage\r\n\r\n", nullptr, true};
    if (r.target == "/silent") return Reply{"", nullptr, true};
    // Promises 10 bytes, sends 3 and closes, so the failure must come from reading the body.
    if (r.target == "/short")
      return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", nullptr, true};
    if (r.target == "/coded") {
      // The chunked framing is well formed, so the gzip coding named before it is the only reason
      // to refuse.
      return Reply{
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nzz\r\n0\r\n\r\n",
          nullptr, false};
    }
    std::string interim;
    // Five interim answers before the real one are accepted and a sixth is too many; the two paths
    // sit on either side of that limit.
    const int count = r.target == "/five" ? 5 : r.target == "/six" ? 6 : 1;
    for (int i = 0; i < count; ++i) interim += "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
    return Reply{interim + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", nullptr, false};
  });
  Outcome garbage = fetch("GET", service.url("/garbage"));
  // Only the start is compared, because what follows the prefix is the parser's own wording.
  EXPECT_TRUE(garbage.error.text().starts_with("Get \"" + service.url("/garbage") +
                                               "\": malformed HTTP answer: "))
      << garbage.error.text();
  Outcome silent = fetch("GET", service.url("/silent"));
  EXPECT_EQ(silent.error.text(), "Get \"" + service.url("/silent") + "\": EOF");
  Outcome cut = fetch("GET", service.url("/short"));
  ASSERT_FALSE(cut.error) << cut.error.text();
  EXPECT_EQ(cut.body, "abc");
  EXPECT_EQ(cut.readError.text(), "unexpected EOF");
  Outcome informational = fetch("GET", service.url("/continue"));
  ASSERT_FALSE(informational.error) << informational.error.text();
  EXPECT_EQ(informational.status, 200);
  EXPECT_EQ(informational.body, "ok");
  EXPECT_EQ(fetch("GET", service.url("/five")).body, "ok");
  // A coding of the transfer that nothing here undoes is no answer to pass on.
  EXPECT_EQ(fetch("GET", service.url("/coded")).error.text(),
            "Get \"" + service.url("/coded") + "\": unsupported transfer encoding: \"gzip, chunked\"");
  EXPECT_EQ(fetch("GET", service.url("/six")).error.text(),
            "Get \"" + service.url("/six") + "\": too many 1xx informational answers");
}

TEST(Client, AnswerBodiesOfEveryFraming) {
  Service service([](const Received& r) {
    // Replies to HEAD stop after the headers; body bytes here would be left on the connection for
    // the next exchange.
    if (r.method == "HEAD" && r.target == "/chunked") {
      return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", nullptr, false};
    }
    if (r.method == "HEAD")
      return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", nullptr, false};
    if (r.target == "/chunked") {
      return Reply{
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
          "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n",
          nullptr, false};
    }
    if (r.target == "/until-close") {
      // Without a length or chunking, the body ends where the connection does, so a close is a
      // normal end here and not an error.
      return Reply{"HTTP/1.0 200 OK\r\n\r\nread to the end", nullptr, true};
    }
    if (r.target == "/no-content") return Reply{"HTTP/1.1 204 No Content\r\n\r\n", nullptr, false};
    return answer(200, "sized");
  });
  EXPECT_EQ(fetch("GET", service.url("/chunked")).body, "hello, world");
  EXPECT_EQ(fetch("GET", service.url("/sized")).body, "sized");
  // An answer to HEAD tells the length without the body.
  Outcome sizedHead = fetch("HEAD", service.url("/sized"));
  EXPECT_EQ(sizedHead.declared, 5u);
  EXPECT_EQ(sizedHead.body, "");
  EXPECT_EQ(fetch("HEAD", service.url("/chunked")).declared, std::nullopt);
  EXPECT_EQ(fetch("GET", service.url("/no-content")).status, 204);
  // Five exchanges on one connection: the answers to HEAD and the 204 are known to be over at the
  // end of their headers.
  EXPECT_EQ(service.accepted(), 1);
  Outcome eof = fetch("GET", service.url("/until-close"));
  EXPECT_EQ(eof.body, "read to the end");
  EXPECT_FALSE(eof.readError) << eof.readError.text();
  EXPECT_EQ(fetch("GET", service.url("/sized")).body, "sized");
  // /until-close still used the first connection and ended it, so the last request needed a
  // second.
  EXPECT_EQ(service.accepted(), 2);
}

// Every framing, read in pieces smaller and larger than its chunks and than
// what one read of the socket brings; a connection goes back to the pool
// only once its body was read to the end.
TEST(Client, AnswersReadInPiecesOfAnySize) {
  constexpr std::uint64_t kSize = 100000;
  const std::string plain = patternText(kSize);
  std::string chunked;
  appendChunkedPattern(chunked, 0, kSize, {1, 2, 4093, 70000, 15});
  chunked += "0\r\nX-T: 1\r\n\r\n";  // with a trailer field
  const std::string packed = gzip(plain);
  std::string packedChunked;
  // The gzip stream is cut into chunks of 999 bytes without regard to its structure, so decoding
  // must carry on across chunk borders.
  for (std::size_t at = 0; at < packed.size(); at += 999) {
    std::string part = packed.substr(at, 999);
    char line[16];
    std::snprintf(line, sizeof line, "%zx\r\n", part.size());
    packedChunked += line + part + "\r\n";
  }
  packedChunked += "0\r\n\r\n";
  const std::string sized =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n";
  const std::string te = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool close;
    bool reused;
  };
  const Case cases[] = {
      {"sized", sized + plain, false, true},
      {"chunked", te + "\r\n" + chunked, false, true},
      {"gzip chunked", te + "Content-Encoding: gzip\r\n\r\n" + packedChunked, false, true},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + plain, true, false},
  };
  for (const Case& c : cases) {
    // From one byte at a time up to 1048576, which is more than the whole body.
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
      // A new service for each combination, so the count of accepted connections starts from 0.
      Service service([&](const Received& r) {
        if (r.target == "/next") return answer(200, "next");
        return Reply{c.bytes, nullptr, c.close};
      });
      Outcome out = fetch("GET", service.url("/body"), nullptr, UINT64_MAX, piece);
      ASSERT_FALSE(out.error) << out.error.text();
      EXPECT_FALSE(out.readError) << c.name << " " << piece << ": " << out.readError.text();
      EXPECT_EQ(out.size, kSize) << c.name << " " << piece;
      EXPECT_TRUE(out.patterned) << c.name << " " << piece;
      EXPECT_EQ(fetch("GET", service.url("/next")).body, "next");
      EXPECT_EQ(service.accepted(), c.reused ? 1 : 2) << c.name << " " << piece;
    }
  }
}

TEST(Client, BrokenAnswerBodies) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string body;       // what arrives before the failure
    std::string readError;  // a prefix of it; empty for none
  };
  // The last case has no read error: the three promised bytes are all there, and the surplus only
  // makes the connection unusable.
  const Case cases[] = {
      {"bad chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n", "hello",
       "malformed HTTP answer: "},
      {"chunked cut short",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nab", "helloab",
       "unexpected EOF"},
      {"chunked without its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n", "hi", "unexpected EOF"},
      {"sized cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabcd", "abcd",
       "unexpected EOF"},
      {"bytes after a sized body", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcSTRAY", "abc",
       ""},
  };
  for (const Case& c : cases) {
    // The service ends the connection only where the case is cut short.
    const bool cut = !c.readError.empty();
    Service service([&](const Received& r) {
      if (r.target == "/next") return answer(200, "next");
      // Where the service does not close, it goes on waiting for a request on this connection, so
      // /next is served promptly only if the client closes its end.
      return Reply{c.bytes, nullptr, cut};
    });
    // Reads of 3 bytes split "hello", so what arrived before the failure has to be delivered first
    // and the error reported after it.
    Outcome out = fetch("GET", service.url("/body"), nullptr, UINT64_MAX, 3);
    ASSERT_FALSE(out.error) << out.error.text();
    EXPECT_EQ(out.body, c.body) << c.name;
    EXPECT_EQ(bool(out.readError), !c.readError.empty()) << c.name << ": " << out.readError.text();
    // An empty prefix matches any text; for that case the line above is what demands that there is
    // no error.
    EXPECT_TRUE(out.readError.text().starts_with(c.readError))
        << c.name << ": " << out.readError.text();
    // None of these connections can carry another exchange.
    EXPECT_EQ(fetch("GET", service.url("/next")).body, "next") << c.name;
    EXPECT_EQ(service.accepted(), 2) << c.name;
  }
}

TEST(Client, ReusesIdleConnections) {
  Service service([](const Received& r) {
    // The service only announces the close and keeps its end open, so the client has to act on the
    // header.
    if (r.target == "/close") return answer(200, "bye", "Connection: close\r\n");
    if (r.target == "/big") return answer(200, std::string(100000, 'b'));
    return answer(200, "hello");
  });
  EXPECT_EQ(fetch("GET", service.url("/a")).body, "hello");
  EXPECT_EQ(fetch("GET", service.url("/b")).body, "hello");
  Body body({"x"});
  EXPECT_EQ(fetch("POST", service.url("/c"), &body).body, "hello");
  EXPECT_EQ(service.accepted(), 1);

  // An answer the service ends the connection with, and one whose body was
  // not read to its end, leave nothing to reuse.
  EXPECT_EQ(fetch("GET", service.url("/close")).body, "bye");
  EXPECT_EQ(fetch("GET", service.url("/d")).body, "hello");
  EXPECT_EQ(service.accepted(), 2);
  // One read returns at most 32768 of the 100000 bytes and then the answer is released, leaving
  // unread bytes on the connection.
  EXPECT_LT(fetch("GET", service.url("/big"), nullptr, 10).size, 100000u);
  EXPECT_EQ(fetch("GET", service.url("/e")).body, "hello");
  EXPECT_EQ(service.accepted(), 3);

  auto got = service.received();
  ASSERT_EQ(got.size(), 7u);
  // /a, /b, /c and /close share connection 0, /d and /big use 1, and /e gets 2.
  const int connections[] = {0, 0, 0, 0, 1, 1, 2};
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].connection, connections[i]) << i;
}

TEST(Client, StaleConnectionIsRetriedOnceWhereThatIsSafe) {
  // The second request on the first connection is met with a close and no
  // answer, as when a service drops an idle connection just then.
  Service service([](const Received& r) {
    // The request is read and recorded before the close, so the service sees /again twice: once on
    // connection 0 and once on the new one.
    if (r.connection == 0 && r.target != "/first") return Reply{"", nullptr, true};
    return answer(200, "fresh " + r.target);
  });
  ASSERT_EQ(fetch("GET", service.url("/first")).body, "fresh /first");
  Outcome again = fetch("GET", service.url("/again"));
  ASSERT_FALSE(again.error) << again.error.text();
  EXPECT_EQ(again.body, "fresh /again");
  EXPECT_EQ(service.accepted(), 2);

  // A connection the service closed while it was idle is let go when it is
  // taken up: the request goes on a new one.
  Service closing([](const Received& r) {
    Reply reply = answer(200, "fresh " + r.target);
    // Closed without a Connection: close header, so the client is not told and has to notice when
    // it takes the connection up.
    reply.close = r.connection == 0;
    return reply;
  });
  ASSERT_EQ(fetch("GET", closing.url("/first")).body, "fresh /first");
  Outcome retried = fetch("GET", closing.url("/again"));
  ASSERT_FALSE(retried.error) << retried.error.text();
  EXPECT_EQ(retried.body, "fresh /again");
  EXPECT_EQ(closing.accepted(), 2);
  // Exactly two, so the second request was not written to the closed connection and served from
  // there.
  ASSERT_EQ(closing.received().size(), 2u);

  // A body cannot be sent twice: the failure is reported.
  Service withBody([](const Received& r) {
    if (r.connection == 0 && r.target != "/first") return Reply{"", nullptr, true};
    return answer(200, "fresh");
  });
  ASSERT_EQ(fetch("GET", withBody.url("/first")).body, "fresh");
  Body body({"data"});
  Outcome failed = fetch("POST", withBody.url("/post"), &body);
  EXPECT_EQ(failed.error.text(), "Post \"" + withBody.url("/post") + "\": EOF");
  // Still 1: after the failure no new connection was tried.
  EXPECT_EQ(withBody.accepted(), 1);

  // Nor is a request sent twice that may do its work twice, body or not.
  Service once([](const Received& r) {
    if (r.target == "/act") return Reply{"", nullptr, true};
    return answer(200, "fresh");
  });
  ASSERT_EQ(fetch("GET", once.url("/first")).body, "fresh");
  for (const char* method : {"POST", "PATCH"}) {
    SCOPED_TRACE(method);
    Outcome refused = fetch(method, once.url("/act"));
    EXPECT_TRUE(refused.error.text().ends_with("\": EOF")) << refused.error.text();
    // Puts an idle connection back, so that the next method also starts on a reused one, where a
    // retry would be possible.
    ASSERT_EQ(fetch("GET", once.url("/first")).body, "fresh");
  }
  const auto seen = once.received();
  // Two methods, one request each: neither was repeated.
  EXPECT_EQ(
      std::count_if(seen.begin(), seen.end(), [](const Received& r) { return r.target == "/act"; }),
      2);
}

// Bytes that reach an idle connection answer no request: the next request
// goes on a new connection and gets its own answer.
TEST(Client, AnIdleConnectionThatSpokeIsNotReused) {
  // Two signals fix the order: parked says the client is done with the first answer, and spoke
  // says the late bytes are on their way. Only then is the next request made.
  std::promise<void> parked;
  std::promise<void> spoke;
  std::shared_future<void> parkedNow = parked.get_future().share();
  Service service([&](const Received& r) {
    Reply reply = answer(200, "answer to " + r.target);
    if (r.connection != 0) return reply;
    reply.stream = [&, parkedNow](int fd, int wake) {
      // The wait is bounded and spoke is set either way, so a failing test does not hang here.
      if (parkedNow.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready) {
        const std::string late = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 4\r\n\r\nlate";
        sendAll(fd, wake, late.data(), late.size());
      }
      spoke.set_value();
      // Ends the connection, so this stream runs once and spoke is not set a second time, which
      // would throw.
      return false;
    };
    return reply;
  });
  ASSERT_EQ(fetch("GET", service.url("/first")).body, "answer to /first");
  parked.set_value();
  ASSERT_EQ(spoke.get_future().wait_for(std::chrono::milliseconds(kWaitMs)),
            std::future_status::ready);
  Outcome next = fetch("GET", service.url("/next"));
  ASSERT_FALSE(next.error) << next.error.text();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "answer to /next");
  EXPECT_EQ(service.accepted(), 2);
}

TEST(Client, LargeAnswerStreamsInBoundedMemory) {
  Service service([](const Received&) {
    Reply reply{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLarge) + "\r\n\r\n",
                nullptr, false};
    reply.stream = [](int fd, int wake) {
      std::vector<char> block(65536);
      // kLarge is a whole number of blocks, 1024 of 65536 bytes, so the stream ends exactly at the
      // announced length.
      for (std::uint64_t sent = 0; sent < kLarge; sent += block.size()) {
        for (std::size_t k = 0; k < block.size(); ++k) block[k] = patternAt(sent + k);
        if (!sendAll(fd, wake, block.data(), block.size())) return false;
      }
      return true;
    };
    return reply;
  });
  // Client and service share this process, so the service's memory counts as well; that is why it
  // generates one small block at a time. The baseline is taken with the service already running.
  std::size_t before = residentBytes();
  Outcome out = fetch("GET", service.url("/large"));
  ASSERT_FALSE(out.error) << out.error.text();
  EXPECT_FALSE(out.readError) << out.readError.text();
  EXPECT_EQ(out.size, kLarge);
  EXPECT_TRUE(out.patterned);
  EXPECT_LT(out.peak, before + (16u << 20)) << "the answer was held, not streamed";
}

TEST(Client, LargeChunkedAnswerStreamsInBoundedMemory) {
  Service service([](const Received& r) {
    if (r.target == "/next") return answer(200, "next");
    Reply reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", nullptr, false};
    reply.stream = [](int fd, int wake) {
      constexpr std::uint64_t kBlock = 1 << 20;
      std::string framed;  // one buffer for every block: the service's memory stays flat
      for (std::uint64_t at = 0; at < kLarge; at += kBlock) {
        framed.clear();
        // at is an absolute offset, so the pattern runs on from block to block, while the cycle of
        // chunk sizes starts again in each. 64 blocks make up kLarge.
        appendChunkedPattern(framed, at, kBlock, {1, 17, 4093, 65536, 100000, 3});
        if (!sendAll(fd, wake, framed.data(), framed.size())) return false;
      }
      // The last chunk and the blank line after it, 5 bytes; without them the client would wait
      // for another chunk.
      return sendAll(fd, wake, "0\r\n\r\n", 5);
    };
    return reply;
  });
  std::size_t before = residentBytes();
  Outcome out = fetch("GET", service.url("/large"));
  ASSERT_FALSE(out.error) << out.error.text();
  EXPECT_FALSE(out.readError) << out.readError.text();
  EXPECT_EQ(out.size, kLarge);
  EXPECT_TRUE(out.patterned);
  EXPECT_LT(out.peak, before + (16u << 20)) << "the answer was held, not streamed";
  // Served on the same connection, so the client read the chunked body exactly to its end.
  EXPECT_EQ(fetch("GET", service.url("/next")).body, "next");
  EXPECT_EQ(service.accepted(), 1);
}

TEST(Client, LargeBodyStreamsInBoundedMemory) {
  Service service([](const Received& r) {
    // The service checks the pattern as the bytes arrive and reports the verdict in its answer, so
    // the upload need not be stored whole.
    return answer(200, std::to_string(r.bodySize) + (r.patterned ? " intact" : " damaged"));
  });
  std::size_t before = residentBytes();
  Body body(kLarge);
  Outcome out = fetch("POST", service.url("/upload"), &body);
  ASSERT_FALSE(out.error) << out.error.text();
  EXPECT_EQ(out.body, std::to_string(kLarge) + " intact");
  EXPECT_TRUE(service.received().at(0).chunked);
  // Guards the next check against passing for want of samples. At 20000 bytes at most, 64 MiB
  // takes at least 3356 calls, and each 64th is sampled.
  EXPECT_GT(body.peak(), 0u);
  EXPECT_LT(body.peak(), before + (16u << 20)) << "the body was gathered, not streamed";
}

TEST(Client, LocalHostByNameIsReachedDirectly) {
  Service service([](const Received& r) { return answer(200, "direct " + r.header("Host")); });
  // HTTP_PROXY is set for the whole program, yet this name must bypass it; the "direct" answer can
  // come only from this service.
  const std::string host = "localhost:" + std::to_string(service.port());
  Outcome out = fetch("GET", "http://" + host + "/x");
  ASSERT_FALSE(out.error) << out.error.text();
  EXPECT_EQ(out.body, "direct " + host);
}

TEST(Client, OtherHostsGoThroughTheProxy) {
  ASSERT_GE(ProxyEnvironment::listenFd, 0);
  {
    // Takes over the listener opened for the environment and closes it at the end of this block,
    // which the refusal below relies on.
    Service proxy([](const Received& r) { return answer(200, "via proxy " + r.target); },
                  ProxyEnvironment::listenFd);
    Outcome out = fetch("GET", "http://service.example:8080/a/b?c=%20d");
    ASSERT_FALSE(out.error) << out.error.text();
    // A proxy is sent the whole URL as the target, with its escapes untouched, while Host names
    // the real destination and not the proxy.
    EXPECT_EQ(out.body, "via proxy http://service.example:8080/a/b?c=%20d");
    Outcome other = fetch("HEAD", "http://other.example/");
    ASSERT_FALSE(other.error) << other.error.text();

    auto got = proxy.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].header("Host"), "service.example:8080");
    EXPECT_EQ(got[1].target, "http://other.example/");
    EXPECT_EQ(got[1].header("Host"), "other.example");
    EXPECT_EQ(proxy.accepted(), 1) << "one idle connection to the proxy serves every target";
  }
  // The proxy is gone (its service closed the listener): its idle connection
  // is found closed and a new one is refused.
  Outcome refused = fetch("GET", "http://service.example/x");
  // The start and the end are compared separately, which leaves out the proxy's port. The prefix
  // shows that the proxy failed and not the target.
  EXPECT_TRUE(refused.error.text().starts_with(
      "Get \"http://service.example/x\": proxyconnect tcp: dial tcp 127.0.0.1:"))
      << refused.error.text();
  EXPECT_TRUE(refused.error.text().ends_with(": connect: connection refused"))
      << refused.error.text();
  // The descriptor was closed with the service, so it must not be used again.
  ProxyEnvironment::listenFd = -1;
}

}  // namespace
