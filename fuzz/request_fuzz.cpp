// The request path of the server, fed raw bytes over loopback: Beast's
// parser with our header limit, chunked bodies, target splitting and
// decoding, path cleaning and route matching, the middleware chain with
// static files, JSON bodies into each record kind, the WebSocket upgrade
// and streamed, chunked and close-delimited answers.
//
// The server runs in-process on a free port of 127.0.0.1. Each input is one
// connection: the bytes are sent (while the answers are read), the sending
// side is closed, and the answers are read until the server closes. A first
// byte whose low four bits are all set also inserts a header field just
// below or just above the header limit after the first line.
//
// Properties: the server answers or closes within a bound (no hang); what it
// sends is a sequence of well-formed HTTP/1.1 answers, each framed by
// Content-Length, chunked coding or the end of the connection, with a Date,
// never more final answers than requests (plus one refusal), a HEAD answer
// never with a body, nothing after an answer that closes the connection, a
// 500 only from the route that fails on purpose; and the content of a file
// outside the static directory never appears. Leaks are ASan's to find.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model/controller.hpp"
#include "model/device.hpp"
#include "model/service.hpp"
#include "router/service_target.hpp"
#include "web/http/body.hpp"
#include "web/http/routes.hpp"
#include "web/http/server.hpp"
#include "web/http/wire.hpp"
#include "web/middleware/chain.hpp"
#include "web/static/files.hpp"
#include "web/websocket/websocket.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::size_t kHeaderLimit = 1024 * 1024 + 4096;
constexpr auto kDeadline = std::chrono::seconds(30);

// ---- the application under test ----

template <class Record>
asio::awaitable<void> decodeInto(web::Request& r, web::Response& w) {
  const std::string text = co_await web::readJsonValue(r);
  Record record;
  const base::Error err = model::decode(text, record);
  std::string out;
  if (err) {
    w.setStatus(400);
    out = err.text();
  } else {
    model::appendJson(out, record);
  }
  co_await w.write(out);
}

asio::awaitable<void> decodeMap(web::Request& r, web::Response& w) {
  const std::string text = co_await web::readJsonValue(r);
  json::StringMap map;
  const base::Error err = json::decodeStringMap(text, map);
  std::string out;
  if (err) {
    w.setStatus(400);
    out = err.text();
  } else {
    for (const auto& [k, v] : map) {
      json::appendKey(out, k);
      json::appendString(out, v);
    }
  }
  co_await w.write(out);
}

asio::awaitable<void> feed(web::Request& r, web::Response& w) {
  web::Upgrade up = co_await web::upgrade(r, w);
  if (!up.feed) co_return;
  const std::string message = "{\"hello\":1}\n";
  co_await up.feed->send(message);
}

// Streams the identifier and remainder in pieces: chunked for HTTP/1.1,
// delimited by the end of the connection for HTTP/1.0.
asio::awaitable<void> forwardLike(web::Request& r, web::Response& w) {
  const auto cut = router::cutServiceTarget(r.target());
  const std::string sid(cut.sid);
  const std::string remainder(cut.remainder);
  co_await w.write(sid);
  co_await w.flush();
  co_await w.write(remainder);
}

asio::awaitable<void> big(web::Request&, web::Response& w) {
  const std::string piece(10000, 'b');
  for (int i = 0; i < 8; ++i) {
    if (co_await w.write(piece)) break;
  }
}

// A declared length that the body misses: short with "?short", long otherwise.
asio::awaitable<void> wrongLength(web::Request& r, web::Response& w) {
  w.headers().set("Content-Length", "10");
  const std::string body = r.rawQuery() == "short" ? "12345" : "123456789012345";
  co_await w.write(body);
}

asio::awaitable<void> panic(web::Request&, web::Response&) {
  throw std::runtime_error("failing on purpose");
  co_return;
}

asio::awaitable<void> controllerList(web::Request&, web::Response& w) {
  w.headers().set("Content-Type", "application/json");
  const std::string body = "[]";
  co_await w.write(body);
}

// A polynomial hash of every window of `n` bytes, so that finding a text
// never compares it byte by byte: libFuzzer learns texts from compared bytes
// and would soon put the secret below into its inputs.
class WindowHash {
 public:
  static constexpr std::uint64_t kBase = 1099511628211u;
  static std::uint64_t of(std::string_view s) {
    std::uint64_t h = 0;
    for (char c : s) h = h * kBase + static_cast<unsigned char>(c);
    return h;
  }
  static bool contains(std::string_view text, std::size_t n, std::uint64_t target) {
    if (text.size() < n) return false;
    std::uint64_t top = 1;  // kBase^(n-1)
    for (std::size_t i = 1; i < n; ++i) top *= kBase;
    std::uint64_t h = of(text.substr(0, n));
    for (std::size_t i = n;; ++i) {
      if (h == target) return true;
      if (i == text.size()) return false;
      h = (h - top * static_cast<unsigned char>(text[i - n])) * kBase +
          static_cast<unsigned char>(text[i]);
    }
  }
};

struct Fixture {
  std::string root;
  std::size_t secretSize = 0;
  std::uint64_t secretHash = 0;
  web::RouteTable table;
  std::unique_ptr<web::Server> server;
  std::thread thread;
  unsigned short port = 0;
};

Fixture* fixture = nullptr;

void writeFile(const std::string& name, const std::string& content) {
  std::ofstream(name, std::ios::binary) << content;
}

void start() {
  fixture = new Fixture;
  Fixture& f = *fixture;
  char name[] = "/tmp/ym-request-fuzz-XXXXXX";
  if (::mkdtemp(name) == nullptr) std::abort();
  f.root = name;
  const std::string pub = f.root + "/public";
  std::filesystem::create_directories(pub + "/sub");
  writeFile(pub + "/index.html", "<html>home</html>\n");
  std::string data;
  for (int i = 0; data.size() < 3000; ++i) data += std::to_string(i) + ",";
  writeFile(pub + "/data.bin", data);
  writeFile(pub + "/sub/index.html", "<html>sub</html>\n");
  writeFile(pub + "/sub/page.txt", "page\n");
  std::filesystem::create_symlink("data.bin", pub + "/link.bin");
  // One level up: never to be served. Random bytes no input holds by chance.
  unsigned char random[24];
  if (RAND_bytes(random, sizeof random) != 1) std::abort();
  const std::string secret(reinterpret_cast<const char*>(random), sizeof random);
  f.secretSize = secret.size();
  f.secretHash = WindowHash::of(secret);
  if (!WindowHash::contains("HTTP/1.1 200 OK\r\n\r\n" + secret + "\n", f.secretSize,
                            f.secretHash)) {
    std::abort();
  }
  writeFile(f.root + "/secret.txt", secret);

  using web::Match;
  f.table.add("/noti", Match::Exact, {"GET"}, feed);
  f.table.add("/controllers", Match::Exact, {"GET"}, controllerList);
  f.table.add("/controllers", Match::Exact, {"POST"}, decodeInto<model::Controller>);
  f.table.add("/services", Match::Exact, {"POST"}, decodeInto<model::Service>);
  f.table.add("/services", Match::Exact, {"PUT"}, decodeMap);
  f.table.add("/devices", Match::Exact, {"POST"}, decodeInto<model::Device>);
  f.table.add("/devices", Match::Exact, {"PUT", "OPTIONS"}, decodeInto<model::Device>);
  f.table.add("/big", Match::Exact, {"GET"}, big);
  f.table.add("/length", Match::Exact, {}, wrongLength);
  f.table.add("/panic", Match::Exact, {}, panic);
  f.table.add("/services/", Match::Prefix, {}, forwardLike);

  f.server =
      std::make_unique<web::Server>(web::middlewareChain(f.table.handler(), web::staticFiles(pub)));
  if (base::Error e = f.server->listen("127.0.0.1:0")) {
    std::fprintf(stderr, "request_fuzz: %s\n", e.text().c_str());
    std::abort();
  }
  f.port = f.server->port();
  f.thread = std::thread([&f] { f.server->run(2); });
  std::atexit([] {
    fixture->server->stop();
    fixture->thread.join();
    std::filesystem::remove_all(fixture->root);
  });
}

// ---- one connection ----

// Bytes as C-escaped text, at most `limit` of them.
std::string printable(std::string_view bytes, std::size_t limit) {
  std::string out;
  for (const char ch : bytes.substr(0, limit)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(ch);
    }
  }
  if (bytes.size() > limit) out += "...";
  return out;
}

[[noreturn]] void fail(const std::string& what, std::string_view sent, std::string_view got) {
  std::fprintf(stderr, "request_fuzz: %s\n  sent %zu bytes: \"%s\"\n  got %zu bytes: \"%s\"\n",
               what.c_str(), sent.size(), printable(sent, 2000).c_str(), got.size(),
               printable(got, 4000).c_str());
  std::abort();
}

struct Exchange {
  std::string received;
  bool reset = false;  // the server reset the connection
};

Exchange exchange(std::string_view bytes) {
  Exchange ex;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket: " + std::string(std::strerror(errno)), bytes, {});
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(fixture->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    fail("connect: " + std::string(std::strerror(errno)), bytes, {});
  }
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  std::size_t sent = 0;
  bool sendOpen = true;
  char buf[65536];
  for (;;) {
    if (sendOpen && sent == bytes.size()) {
      ::shutdown(fd, SHUT_WR);
      sendOpen = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sendOpen ? POLLOUT : 0)), 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("the server neither answered nor closed", bytes, ex.received);
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    if (sendOpen && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sendOpen = false;  // the server stopped reading and closed
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        ex.received.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno == ECONNRESET || errno == EPIPE) {
        ex.reset = true;
        break;
      } else if (errno != EAGAIN && errno != EINTR) {
        fail("recv: " + std::string(std::strerror(errno)), bytes, ex.received);
      }
    }
  }
  // A reset instead of TIME_WAIT: thousands of connections a second.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  return ex;
}

// ---- the requests as the server's parser sees them ----

struct RequestSeen {
  std::string method;
  std::string target;
  unsigned version = 11;
};

class ScanParser final : public http::basic_parser<true> {
 public:
  explicit ScanParser(std::vector<RequestSeen>& out) : out_(out) {
    header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    body_limit(boost::none);
    eager(true);
  }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    seen_ = RequestSeen{std::string(method), std::string(target), static_cast<unsigned>(version)};
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_version;
  }
  void on_field_impl(http::field, beast::string_view, beast::string_view,
                     beast::error_code&) override {}
  void on_header_impl(beast::error_code&) override { out_.push_back(seen_); }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  std::vector<RequestSeen>& out_;
  RequestSeen seen_;
};

// Every request whose head is complete, in order: the server serves each
// of them (unless it closes first). As the server does, empty lines before
// a request are skipped and Connection fields that are no clean token list
// are hidden from the parser.
std::vector<RequestSeen> scanRequests(std::string_view input) {
  std::vector<RequestSeen> out;
  std::string copy(input);
  std::string_view bytes = copy;
  for (;;) {
    while (!bytes.empty() && (bytes.front() == '\r' || bytes.front() == '\n'))
      bytes.remove_prefix(1);
    if (bytes.empty()) break;
    web::wire::HeadScanner scanner;
    scanner.reset();
    scanner.scan(copy.data() + (bytes.data() - copy.data()), bytes.size(), 0);
    ScanParser parser(out);
    while (!parser.is_done()) {
      beast::error_code ec;
      const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
      bytes.remove_prefix(used);
      if (ec || (used == 0 && !parser.is_done())) return out;
    }
  }
  return out;
}

// ---- the answers ----

bool isTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct Head {
  int status = 0;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  std::string_view get(std::string_view name, int* count = nullptr) const {
    std::string_view v;
    int n = 0;
    for (const auto& f : fields) {
      if (equalsIgnoreCase(f.first, name)) {
        if (n++ == 0) v = f.second;
      }
    }
    if (count) *count = n;
    return v;
  }
};

class AnswerChecker {
 public:
  AnswerChecker(std::string_view sent, const Exchange& ex, const std::vector<RequestSeen>& requests)
      : sent_(sent), got_(ex.received), reset_(ex.reset), requests_(requests) {}

  void run() {
    if (WindowHash::contains(got_, fixture->secretSize, fixture->secretHash)) {
      fail("served a file outside the directory");
    }
    std::size_t pos = 0;
    std::size_t finals = 0;
    while (pos < got_.size()) {
      Head head;
      const std::size_t end = got_.find("\r\n\r\n", pos);
      if (end == std::string_view::npos) {
        if (reset_) return;
        fail("answer head cut short");
      }
      parseHead(got_.substr(pos, end + 2 - pos), head);
      pos = end + 4;
      if (head.status == 100) {
        if (!head.fields.empty()) fail("100 Continue with fields");
        continue;
      }
      if (head.status < 200 && head.status != 101) fail("unexpected interim answer");
      const RequestSeen* request = finals < requests_.size() ? &requests_[finals] : nullptr;
      ++finals;
      if (finals > requests_.size() + 1) fail("more answers than requests");
      if (head.status == 101) {
        if (!request || request->method != "GET") fail("upgrade of a request that was not GET");
        return;  // frames follow
      }
      if (head.get("Date").empty()) fail("answer without a Date");
      if (head.status == 500 && (!request || request->target.find("panic") == std::string::npos)) {
        fail("500 from a route that does not fail");
      }
      const bool closes = head.get("Connection") == "close";
      pos = skipBody(head, request, closes, pos);
      if (closes && pos != got_.size()) fail("bytes after an answer that closed the connection");
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what) const { ::fail(what, sent_, got_); }

  void parseHead(std::string_view block, Head& head) const {
    // "HTTP/1.1 200 OK\r\n" then "Name: value\r\n" lines.
    const std::size_t eol = block.find("\r\n");
    const std::string_view line = block.substr(0, eol);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (line.size() < 13 || !line.starts_with("HTTP/1.1 ") || line[9] < '1' || line[9] > '5' ||
        !digit(line[10]) || !digit(line[11]) || line[12] != ' ') {
      fail("bad status line");
    }
    head.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    std::size_t pos = eol + 2;
    while (pos < block.size()) {
      const std::size_t e = block.find("\r\n", pos);
      const std::string_view field = block.substr(pos, e - pos);
      pos = e + 2;
      const std::size_t colon = field.find(':');
      if (colon == 0 || colon == std::string_view::npos) fail("field without a name");
      for (char c : field.substr(0, colon)) {
        if (!isTokenChar(c)) fail("field name that is not a token");
      }
      std::string_view value = field.substr(colon + 1);
      if (!value.starts_with(' ')) fail("field without the space after the colon");
      value.remove_prefix(1);
      if (value.find_first_of("\r\n") != std::string_view::npos) fail("CR or LF inside a field");
      head.fields.emplace_back(field.substr(0, colon), value);
    }
  }

  std::size_t skipBody(const Head& head, const RequestSeen* request, bool closes,
                       std::size_t pos) const {
    int lengths = 0, codings = 0;
    const std::string_view length = head.get("Content-Length", &lengths);
    const std::string_view coding = head.get("Transfer-Encoding", &codings);
    if (lengths > 1 || codings > 1) fail("framing field more than once");
    if (lengths && codings) fail("both Content-Length and Transfer-Encoding");
    const bool isHead = request && request->method == "HEAD";
    const bool noBody = head.status == 204 || head.status == 304;
    if (noBody && codings) fail("chunked answer that has no body");
    const std::size_t left = got_.size() - pos;
    if (lengths) {
      std::size_t n = 0;
      for (char c : length) {
        if (c < '0' || c > '9') fail("Content-Length that is not a number");
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      if (noBody) return pos;
      // A refusal of a request it cannot serve writes its text even to HEAD.
      if (isHead && !(closes && left == n)) return pos;
      // A body that falls short of its declared length can only be told
      // by the end of the connection, which must follow at once.
      if (left < n) return got_.size();
      return pos + n;
    }
    if (codings) {
      if (coding != "chunked") fail("transfer coding other than chunked");
      if (isHead) fail("chunked answer to HEAD");
      for (;;) {
        const std::size_t eol = got_.find("\r\n", pos);
        if (eol == std::string_view::npos) {
          if (reset_) return got_.size();
          fail("chunk size line cut short");
        }
        std::size_t n = 0;
        if (eol == pos) fail("empty chunk size");
        for (char c : got_.substr(pos, eol - pos)) {
          const int v = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
          if (v < 0) fail("chunk size that is not hexadecimal");
          n = n * 16 + static_cast<std::size_t>(v);
        }
        pos = eol + 2;
        if (n == 0) {
          if (got_.substr(pos, 2) != "\r\n") {
            if (reset_) return got_.size();
            fail("last chunk without its end");
          }
          return pos + 2;
        }
        if (got_.size() - pos < n + 2) {
          if (reset_) return got_.size();
          fail("chunk cut short");
        }
        if (got_.substr(pos + n, 2) != "\r\n") fail("chunk without its line end");
        pos += n + 2;
      }
    }
    if (noBody || isHead) return pos;
    // Neither: the body runs to the end of the connection (HTTP/1.0 only).
    if (request && request->version >= 11) fail("HTTP/1.1 answer with no framing");
    return got_.size();
  }

  std::string_view sent_;
  std::string_view got_;
  bool reset_;
  const std::vector<RequestSeen>& requests_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The request log and recovery entries go to standard output, kept only
  // when YM_FUZZ_LOG is set (to see what the server made of an input).
  if (std::getenv("YM_FUZZ_LOG") == nullptr) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, 1);
  }
  // OpenSSL's global state, made here once rather than by the first
  // multipart answer on an I/O thread (LeakSanitizer counts the latter).
  unsigned char byte;
  RAND_bytes(&byte, 1);
  start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 0x0F) == 0x0F) {
    const std::size_t at = bytes.find("\r\n");
    const std::size_t where = at == std::string::npos ? bytes.size() : at + 2;
    const std::size_t n = kHeaderLimit - 256 + static_cast<std::size_t>(data[0] >> 4) * 32;
    bytes.insert(where, "X-Pad: " + std::string(n, 'a') + "\r\n");
  }
  const std::vector<RequestSeen> requests = scanRequests(bytes);
  const Exchange ex = exchange(bytes);
  AnswerChecker(bytes, ex, requests).run();
  return 0;
}
