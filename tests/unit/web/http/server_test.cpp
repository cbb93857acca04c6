/*
 * Runs the real server inside the test process on a free port and checks what it sends over the
 * wire. A test calls serve with a handler, sends raw request text through a blocking Client and
 * compares the Answer it parses; TearDown then stops the server and joins its thread. Client keeps
 * bytes that arrived beyond one answer, so pipelined answers come out of repeated reads. Handlers
 * run on the server's threads, so results they hand back to a test pass through an atomic, a mutex
 * or a promise. The listening tests create servers of their own, because they need hold of the
 * server between listen and run or expect listen to fail.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "web/http/body.hpp"
#include "web/http/kept_body.hpp"
#include "web/http/message.hpp"
#include "web/http/server.hpp"
#include "web/http/taken_connection.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;

// The largest request head that is still served: 1,052,672 bytes, counted from the request line
// through the closing blank line. One byte more is answered with 431.
constexpr std::size_t kHeaderLimit = 1024 * 1024 + 4096;

// ---- a blocking loopback client that reads answers off the wire ----

struct Answer {
  // Stays false when the connection ends or a wait times out part-way, although status and fields
  // may be filled in by then.
  bool complete = false;  // a whole answer arrived
  int status = 0;
  // In the order of the wire, with names as they were sent and repeated fields kept apart.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;     // de-chunked
  std::string rawBody;  // as it came over the wire

  // Names are compared without regard to case. strcasecmp needs a terminated string, which a
  // string_view does not promise, hence the copy.
  bool has(std::string_view name) const {
    for (const auto& f : fields) {
      if (strcasecmp(f.first.c_str(), std::string(name).c_str()) == 0) return true;
    }
    return false;
  }
  // Gives the first field of that name. An absent field and an empty one both come back as "", so
  // a test that must tell them apart uses has.
  std::string field(std::string_view name) const {
    for (const auto& f : fields) {
      if (strcasecmp(f.first.c_str(), std::string(name).c_str()) == 0) return f.second;
    }
    return {};
  }
};

// Owns one socket and a buffer of bytes received but not yet consumed. Each reading method takes
// its part from the front of the buffer and leaves the rest for the next call. Copying is off
// because two objects would close the same descriptor.
class Client {
 public:
  explicit Client(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A bound on every wait, so that a server bug fails the test instead of
    // hanging it.
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake by itself for a listening socket, so this succeeds even
    // before the server's run has begun.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only a part of the bytes, so the loop drops what was taken and goes on until
      // nothing is left. MSG_NOSIGNAL turns a peer that has gone into an error return instead of a
      // SIGPIPE, which would end the whole test program.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Ends the sending side only; answers can still be read.
  void halfClose() { ::shutdown(fd_, SHUT_WR); }

  // Closes with a reset instead of an orderly end.
  void reset() {
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    // Keeps the destructor from closing the same number again, which by then may belong to a
    // descriptor opened on another thread.
    fd_ = -1;
  }

  // One answer; `head`: it answers a HEAD request (no body follows).
  Answer read(bool head = false) {
    // Each early return below hands back an answer that is not complete: the connection ended, the
    // 20 second limit ran out, or the framing was wrong.
    Answer a;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return a;
    }
    // The block keeps the line end of the last field (end + 2), so the loop below finds an end for
    // each line. The buffer also loses the blank line (end + 4) and then starts at the body.
    const std::string block = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    std::size_t pos = block.find("\r\n");
    const std::string statusLine = block.substr(0, pos);
    // "HTTP/1.1 200" is 12 characters long, with the three status digits at positions 9 to 11.
    if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12) return a;
    a.status = std::stoi(statusLine.substr(9, 3));
    pos += 2;
    while (pos < block.size()) {
      const std::size_t eol = block.find("\r\n", pos);
      const std::string line = block.substr(pos, eol - pos);
      const std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      a.fields.emplace_back(line.substr(0, colon), value);
      pos = eol + 2;
    }
    // These answers end with their head, whatever Content-Length they carry. Reading on would wait
    // for a body that does not come, or take the next answer for one.
    if (head || a.status < 200 || a.status == 204 || a.status == 304) {
      a.complete = true;
      return a;
    }
    if (a.field("Transfer-Encoding") == "chunked") {
      for (;;) {
        std::size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return a;
        }
        const std::size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        // Counts the size line, its line end, the data and the line end after it. For
        // "2\r\nab\r\n" eol is 1 and the sum is 1 + 2 + 2 + 2 = 7. For the last chunk,
        // "0\r\n\r\n", it is 1 + 2 + 0 + 2 = 5, which takes in the closing blank line.
        if (!need(eol + 2 + size + 2)) return a;
        a.rawBody += buf_.substr(0, eol + 2 + size + 2);
        a.body += buf_.substr(eol + 2, size);
        if (buf_.substr(eol + 2 + size, 2) != "\r\n") return a;
        buf_.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (a.has("Content-Length")) {
      const std::size_t size = std::stoul(a.field("Content-Length"));
      if (!need(size)) return a;
      a.body = buf_.substr(0, size);
      buf_.erase(0, size);
    } else {
      // With neither framing field the body runs until the server closes. Only an orderly end
      // counts as complete, since a reset or a timeout may have cut the body short.
      while (fill()) {
      }
      if (!eof_) return a;
      a.body = std::move(buf_);
      buf_.clear();
    }
    // Only the chunked branch has filled rawBody; the other bodies crossed the wire just as they
    // are.
    a.rawBody = a.rawBody.empty() ? a.body : a.rawBody;
    a.complete = true;
    return a;
  }

  // Returns fewer than n bytes when the connection ends first. Bytes beyond n stay buffered for
  // the next read.
  std::string readExactly(std::size_t n) {
    need(n);
    std::string out = buf_.substr(0, n);
    buf_.erase(0, std::min(n, buf_.size()));
    return out;
  }

  // Returns whatever arrived, however the connection ended; endedOrderly tells the two ends apart
  // afterwards.
  std::string readToEnd() {
    while (fill()) {
    }
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
  }

  // The server ended the connection (an orderly end or a reset) and sent
  // nothing more.
  bool closedByServer() {
    // Bytes left over from an earlier read mean that the server did send something more.
    if (!buf_.empty()) return false;
    if (fill()) return false;
    // A wait that runs into the receive limit sets neither flag, so a connection the server keeps
    // open gives false after 20 seconds.
    return eof_ || reset_;
  }
  // eof_ is set by a recv that returned 0, not by looking at the socket here, so a method that
  // reads up to the end has to come first.
  bool endedOrderly() const { return eof_; }

 private:
  // Adds the bytes of one recv to the buffer. False means that nothing was added: an orderly end
  // and a reset are noted in their flags, while a timeout or another error leaves both as they
  // were.
  bool fill() {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) {
        eof_ = true;
        return false;
      }
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) reset_ = true;
      return false;
    }
  }
  // On false the bytes that did arrive stay in the buffer.
  bool need(std::size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  bool reset_ = false;
  std::string buf_;
};

// extra holds whole header lines, each with its own line end, because the blank line that closes
// the head follows it directly.
std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// A read of size 0 without an error marks the end of the body. A body error is thrown, so a
// handler that does not catch it ends without an answer. The 1000 byte chunk makes longer bodies
// take several reads.
awaitable<std::string> readAll(web::Request& request) {
  std::string body;
  char chunk[1000];
  for (;;) {
    const web::BodyRead r = co_await request.readSome(chunk);
    if (r.error) throw std::runtime_error(r.error.text());
    if (r.size == 0) co_return body;
    body.append(chunk, r.size);
  }
}

// ---- the fixture: one in-process server on a free port ----

class ServerTest : public ::testing::Test {
 protected:
  // Port 0 asks the system for a free port. listen is called on the test's thread before the
  // server's thread starts, so port() is known and clients can connect as soon as this returns.
  void serve(web::Handler handler, unsigned threads = 2) {
    server_ = std::make_unique<web::Server>(std::move(handler));
    const base::Error e = server_->listen("127.0.0.1:0");
    ASSERT_FALSE(e) << e.text();
    ASSERT_NE(server_->port(), 0);
    // run blocks until stop is called, so it needs a thread besides the test's own.
    thread_ = std::thread([this, threads] { server_->run(threads); });
  }
  // The order matters: stop makes run return, join waits for that, and only then may the server be
  // destroyed. The members that handlers use are still alive at this point. A test that fails
  // before serve has created a server leaves at once.
  void TearDown() override {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }
  unsigned short port() const { return server_->port(); }

  // State shared with handlers; the fixture outlives the server.
  std::atomic<int> calls_{0};
  std::atomic<int> inFlight_{0};
  // Guards note_ and threadsSeen_, which handlers write on the server's threads and the test reads
  // on its own.
  std::mutex lock_;
  std::string note_;
  std::map<std::string, std::set<std::thread::id>> threadsSeen_;

 private:
  std::unique_ptr<web::Server> server_;
  std::thread thread_;
};

// ---- connections and framing ----

TEST_F(ServerTest, KeepsAliveAcrossRequestsIncludingPipelined) {
  // The last word tells a target with an empty query from one without a query: "/two?" answers
  // "GET /two  q" and "/one" answers "GET /one  -", both with an empty query between the two
  // spaces.
  serve([](web::Request& req, web::Response& res) -> awaitable<void> {
    co_await res.write(std::string(req.method()) + " " + std::string(req.path()) + " " +
                       std::string(req.rawQuery()) + " " + (req.hasQuery() ? "q" : "-"));
  });
  Client c(port());
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(get("/a%20b/" + std::to_string(i) + "?x=1")));
    const Answer a = c.read();
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "GET /a b/" + std::to_string(i) + " x=1 q");
    EXPECT_EQ(a.field("Content-Length"), std::to_string(a.body.size()));
    EXPECT_TRUE(a.has("Date"));
    EXPECT_FALSE(a.has("Transfer-Encoding"));
    // HTTP/1.1 keeps the connection open by default, so nothing needs to be said about it.
    EXPECT_FALSE(a.has("Connection"));
  }
  // Both requests travel in one send. The server has to keep the second while it answers the
  // first, and the answers must come in the same order.
  ASSERT_TRUE(c.send(get("/one") + get("/two?")));
  EXPECT_EQ(c.read().body, "GET /one  -");
  EXPECT_EQ(c.read().body, "GET /two  q");
  ASSERT_TRUE(c.send(get("/three")));
  EXPECT_EQ(c.read().body, "GET /three  -");
  // Empty lines after a body start no request.
  ASSERT_TRUE(c.send("POST /four HTTP/1.1\r\nContent-Length: 2\r\n\r\nab\r\n"));
  EXPECT_EQ(c.read().body, "POST /four  -");
  ASSERT_TRUE(c.send("\r\n" + get("/five")));
  EXPECT_EQ(c.read().body, "GET /five  -");
}

// Connections are handed to the I/O threads in turn, and each stays on its
// thread: its requests never need a lock against one another.
TEST_F(ServerTest, EachConnectionStaysOnOneThreadAndAllThreadsServe) {
  serve(
      [this](web::Request& req, web::Response& res) -> awaitable<void> {
        {
          std::lock_guard guard(lock_);
          threadsSeen_[std::string(req.path())].insert(std::this_thread::get_id());
        }
        co_await res.write("ok");
      },
      4);
  // The clients connect one after another and stay open for all rounds. Eight connections given
  // out in turn to four threads put two on each.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<Client>(port()));
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      ASSERT_TRUE(clients[i]->send(get("/c" + std::to_string(i))));
      EXPECT_EQ(clients[i]->read().body, "ok");
    }
  }
  std::set<std::thread::id> all;
  std::lock_guard guard(lock_);
  // Each client asks for a path of its own, so the map holds one set of thread ids per connection.
  // A set with two ids would mean that a connection had changed threads.
  ASSERT_EQ(threadsSeen_.size(), clients.size());
  for (const auto& [path, threads] : threadsSeen_) {
    EXPECT_EQ(threads.size(), 1u) << path;
    all.insert(threads.begin(), threads.end());
  }
  EXPECT_EQ(all.size(), 4u);
}

// HTTP/1.0 closes unless keep-alive is asked for, and HTTP/1.1 stays open unless close is named;
// close wins when both are listed. connectionField is the value expected in the answer, and it is
// empty where the version's default holds.
TEST_F(ServerTest, PersistenceFollowsVersionAndConnectionHeader) {
  serve([](web::Request&, web::Response& res) -> awaitable<void> { co_await res.write("x"); });
  const struct {
    std::string request;
    std::string connectionField;
    bool closes;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "close", true},
      {"GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n", "close", true},
      {"GET / HTTP/1.1\r\n\r\n", "", false},
  };
  for (const auto& c : cases) {
    Client client(port());
    ASSERT_TRUE(client.send(c.request));
    const Answer a = client.read();
    ASSERT_TRUE(a.complete) << c.request;
    EXPECT_EQ(a.body, "x");
    EXPECT_EQ(a.field("Connection"), c.connectionField) << c.request;
    if (c.closes) {
      // closedByServer reads up to the end and thereby sets the flag that endedOrderly returns, so
      // the two checks must stay in this order.
      EXPECT_TRUE(client.closedByServer()) << c.request;
      EXPECT_TRUE(client.endedOrderly()) << c.request;
    } else {
      // Sending the same request again shows that the connection is usable and not merely still
      // open.
      ASSERT_TRUE(client.send(c.request));
      EXPECT_EQ(client.read().body, "x") << c.request;
    }
  }
}

// A Connection value that is no clean token list is the handler's to judge
// (the WebSocket upgrade refuses "Upgrade;x"). Persistence is read from it
// leniently: an element counts as close by its leading token ("close;x"
// closes), as keep-alive only when it is that token alone.
TEST_F(ServerTest, ConnectionValuesThatAreNoTokenListsReachTheHandler) {
  serve([](web::Request& req, web::Response& res) -> awaitable<void> {
    // The answer spells out what the handler sees: the first Connection value, a bar, each
    // Connection value in brackets and each Proxy-Connection value in parentheses.
    std::string seen = std::string(req.header("Connection")) + "|";
    for (const auto v : req.headerValues("connection")) seen += "[" + std::string(v) + "]";
    for (const auto v : req.headerValues("Proxy-Connection")) seen += "(" + std::string(v) + ")";
    co_await res.write(seen);
  });
  // A folded line is joined with one space, so "Upgrade" and ";x" arrive as "Upgrade ;x".
  // Proxy-Connection counts for persistence too: "close;x" there closes the connection. On
  // HTTP/1.0 "keep-alive;x" does not count as keep-alive, so the connection closes and the answer
  // has no Connection field.
  const struct {
    std::string request;
    std::string seen;
    std::string connectionField;
    bool closes;
  } cases[] = {
      {"GET / HTTP/1.1\r\nConnection: Upgraded;x\r\n\r\n", "Upgraded;x|[Upgraded;x]", "", false},
      {"GET / HTTP/1.1\r\nconnection: close;x\r\n\r\n", "close;x|[close;x]", "close", true},
      {"GET / HTTP/1.1\r\nConnection: keep-alive\r\nCONNECTION: a b, Close\r\n\r\n",
       "keep-alive|[keep-alive][a b, Close]", "close", true},
      {"GET / HTTP/1.1\r\nConnection: Upgrade\r\n ;x\r\nHost: h\r\n\r\n", "Upgrade ;x|[Upgrade ;x]",
       "", false},
      {"GET / HTTP/1.1\r\nProxy-Connection: close;x\r\n\r\n", "|(close;x)", "close", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive;x\r\n\r\n", "keep-alive;x|[keep-alive;x]", "",
       true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\nProxy-Connection: x;y\r\n\r\n",
       "keep-alive|[keep-alive](x;y)", "keep-alive", false},
  };
  for (const auto& c : cases) {
    Client client(port());
    // In two pieces, cut inside the field, then whole on the kept connection.
    const std::size_t cut = c.request.find_first_of(";,", c.request.find("onnection:"));
    // The search starts at "onnection:", without the first letter, so that it finds both spellings
    // used in the rows. A row without a semicolon or comma after that point has no place to cut
    // and fails here.
    ASSERT_NE(cut, std::string::npos) << c.request;
    ASSERT_TRUE(client.send(c.request.substr(0, cut)));
    ASSERT_TRUE(client.send(c.request.substr(cut)));
    const Answer a = client.read();
    ASSERT_TRUE(a.complete) << c.request;
    EXPECT_EQ(a.status, 200) << c.request;
    EXPECT_EQ(a.body, c.seen) << c.request;
    EXPECT_EQ(a.field("Connection"), c.connectionField) << c.request;
    if (c.closes) {
      EXPECT_TRUE(client.closedByServer()) << c.request;
    } else {
      ASSERT_TRUE(client.send(c.request));
      EXPECT_EQ(client.read().body, c.seen) << c.request;
    }
  }
}

// Writes the number of bytes named by the query, in pieces of 1000.
awaitable<void> writeSized(web::Request& req, web::Response& res) {
  const std::size_t total = std::stoul(std::string(req.rawQuery()));
  // Small pieces fill the server's buffer bit by bit. A total of 32769 is 32 full pieces and one
  // of 769, so the last write is the one that goes over 32768.
  const std::string piece(1000, 'z');
  std::size_t left = total;
  while (left > 0) {
    const std::size_t n = std::min(left, piece.size());
    // An error stays with the response, so further writes would only return it again.
    if (co_await res.write(std::string_view(piece).substr(0, n))) co_return;
    left -= n;
  }
}

// Up to 32768 bytes are held until the handler returns, so the length is known and can be
// declared. One byte more forces the head out before the length is known, and the body goes in
// chunks. The cases share one connection, so an answer framed wrongly would also spoil the next
// one.
TEST_F(ServerTest, BuffersUpTo32KiBThenStreamsChunked) {
  serve(writeSized);
  const struct {
    std::size_t size;
    bool chunked;
  } cases[] = {{1, false}, {32768, false}, {32769, true}, {200000, true}};
  Client c(port());
  for (const auto& k : cases) {
    ASSERT_TRUE(c.send(get("/?" + std::to_string(k.size))));
    const Answer a = c.read();
    ASSERT_TRUE(a.complete) << k.size;
    EXPECT_EQ(a.body, std::string(k.size, 'z'));
    EXPECT_EQ(a.has("Content-Length"), !k.chunked) << k.size;
    EXPECT_EQ(a.field("Transfer-Encoding"), k.chunked ? "chunked" : "") << k.size;
  }
}

// Writes pieces of the sizes the query lists ("40000,100"), each of one
// letter, 'a' for the first: the body tells which piece each byte came from.
awaitable<void> writePieces(web::Request& req, web::Response& res) {
  std::string sizes(req.rawQuery());
  char letter = 'a';
  for (std::size_t at = 0; at < sizes.size(); ++letter) {
    std::size_t comma = sizes.find(',', at);
    // After the last size there is no comma. Placing one at the end of the text lets the last
    // number be cut out like the others, and at then moves past the end and stops the loop.
    if (comma == std::string::npos) comma = sizes.size();
    const std::string piece(std::stoul(sizes.substr(at, comma - at)), letter);
    if (co_await res.write(piece)) co_return;
    at = comma + 1;
  }
}

// The chunk sizes of a chunked body as it came over the wire.
std::vector<std::size_t> chunkSizes(std::string_view raw) {
  // Expects well-formed chunks, which holds for the rawBody of an answer that Client::read
  // completed. The closing chunk of size 0 is not listed.
  std::vector<std::size_t> sizes;
  while (!raw.empty()) {
    const std::size_t eol = raw.find("\r\n");
    const std::size_t size = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
    if (size == 0) break;
    sizes.push_back(size);
    raw.remove_prefix(eol + 2 + size + 2);
  }
  return sizes;
}

// Once the head is out, a full piece goes as a chunk of its own from where
// it lies; smaller ones are gathered with what follows, and the order holds.
TEST_F(ServerTest, FullPiecesAfterTheHeadGoAsTheyAre) {
  serve(writePieces);
  // In the first row 40000 is over the limit and leaves with the head, and 32768 goes alone. Then
  // 100 waits and joins the next piece as 32868, and 5 joins 70000 as 70005. In the second row the
  // first 32768 still fits the buffer and no head is out, so it leaves together with the next
  // piece as 65536.
  const struct {
    std::string query;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {"40000,32768,100,32768,5,70000", {40000, 32768, 32868, 70005}},
      {"32768,32768,32768", {65536, 32768}},
      {"10,32768,32768,7", {32778, 32768, 7}},
      {"50000,1,2,3", {50000, 6}},
  };
  Client c(port());
  for (const auto& k : cases) {
    ASSERT_TRUE(c.send(get("/?" + k.query)));
    const Answer a = c.read();
    ASSERT_TRUE(a.complete) << k.query;
    EXPECT_EQ(a.field("Transfer-Encoding"), "chunked") << k.query;
    // Rebuilds the body from the query with the same parsing and the same letters as writePieces,
    // so a piece out of order shows as a wrong letter.
    std::string expected;
    char letter = 'a';
    for (std::size_t at = 0; at < k.query.size(); ++letter) {
      std::size_t comma = k.query.find(',', at);
      if (comma == std::string::npos) comma = k.query.size();
      expected.append(std::stoul(k.query.substr(at, comma - at)), letter);
      at = comma + 1;
    }
    EXPECT_EQ(a.body, expected) << k.query;
    EXPECT_EQ(chunkSizes(a.rawBody), k.chunks) << k.query;
  }
}

// More than the socket takes at once: the rest of each piece waits for
// room and the body arrives whole and in order.
TEST_F(ServerTest, APieceTheSocketTakesInPartsArrivesWhole) {
  serve(writePieces);
  // The first piece of 1000 bytes shifts the others: the large piece i starts at 1000 + i *
  // 1048576 and consists of the letter 'b' + i, up to 'y' for the last.
  std::string query = "1000";
  for (int i = 0; i < 24; ++i) query += ",1048576";
  Client c(port());
  ASSERT_TRUE(c.send(get("/?" + query)));
  const Answer a = c.read();
  ASSERT_TRUE(a.complete);
  ASSERT_EQ(a.body.size(), 1000u + 24u * 1048576u);
  EXPECT_EQ(a.body.substr(0, 1000), std::string(1000, 'a'));
  for (int i = 0; i < 24; ++i) {
    const std::string_view piece = std::string_view(a.body).substr(1000 + i * 1048576u, 1048576);
    EXPECT_EQ(piece.find_first_not_of(static_cast<char>('b' + i)), std::string_view::npos) << i;
  }
}

// HTTP/1.0 has no chunks and 100000 bytes outgrow the buffer, so only the end of the connection
// can mark the end of the body. The client asked for keep-alive, but it cannot be granted here,
// and the answer does not claim it.
TEST_F(ServerTest, StreamsToHttp10ByClosing) {
  serve(writeSized);
  Client c(port());
  ASSERT_TRUE(c.send("GET /?100000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  const Answer a = c.read();
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.body, std::string(100000, 'z'));
  EXPECT_FALSE(a.has("Content-Length"));
  EXPECT_FALSE(a.has("Transfer-Encoding"));
  EXPECT_FALSE(a.has("Connection"));
  EXPECT_TRUE(c.endedOrderly());
}

// The first flush sends the head while the length is still unknown, so even three bytes go
// chunked. An empty chunk from the second flush would end the body early, because a chunk of size
// 0 is the end mark, and the "c" would be lost.
TEST_F(ServerTest, FlushSendsTheHeadAndChunksTheRest) {
  serve([](web::Request&, web::Response& res) -> awaitable<void> {
    co_await res.write("ab");
    co_await res.flush();
    co_await res.flush();  // nothing new: no empty chunk
    co_await res.write("c");
  });
  Client c(port());
  ASSERT_TRUE(c.send(get("/")));
  const Answer a = c.read();
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.field("Transfer-Encoding"), "chunked");
  EXPECT_EQ(a.rawBody, "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n");
  ASSERT_TRUE(c.send(get("/")));
  EXPECT_EQ(c.read().body, "abc");
}

// Sniffing gives JSON as text/plain, so a handler that wants application/json has to set it. The
// path "/empty" writes nothing, which leaves nothing to sniff, and its answer has a length of 0
// and no type.
TEST_F(ServerTest, ContentTypeIsSniffedOnlyWhenUnsetAndBodyPresent) {
  serve([](web::Request& req, web::Response& res) -> awaitable<void> {
    if (req.path() == "/json") co_await res.write("{\"a\":1}\n");
    if (req.path() == "/html") co_await res.write("<html><body>hi</body></html>");
    if (req.path() == "/typed") {
      res.headers().set("Content-Type", "application/json");
      co_await res.write("{}");
    }
  });
  const struct {
    std::string path;
    std::string type;
  } cases[] = {{"/json", "text/plain; charset=utf-8"},
               {"/html", "text/html; charset=utf-8"},
               {"/typed", "application/json"}};
  Client c(port());
  for (const auto& k : cases) {
    ASSERT_TRUE(c.send(get(k.path)));
    const Answer a = c.read();
    EXPECT_EQ(a.field("Content-Type"), k.type) << k.path;
  }
  ASSERT_TRUE(c.send(get("/empty")));
  const Answer a = c.read();
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.field("Content-Length"), "0");
  EXPECT_FALSE(a.has("Content-Type"));
  EXPECT_TRUE(a.has("Date"));
}

// A body larger than the buffer leaves at once, and still gets its type.
TEST_F(ServerTest, ContentTypeIsSniffedFromAFirstWriteLargerThanTheBuffer) {
  serve([](web::Request&, web::Response& res) -> awaitable<void> {
    co_await res.write("[" + std::string(40000, ' ') + "]\n");
  });
  Client c(port());
  ASSERT_TRUE(c.send(get("/")));
  const Answer a = c.read();
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.field("Transfer-Encoding"), "chunked");
  EXPECT_EQ(a.field("Content-Type"), "text/plain; charset=utf-8");
  // One bracket, 40000 spaces, and a bracket with a newline: 1 + 40000 + 2.
  EXPECT_EQ(a.body.size(), 40003u);
}

// A kept body goes out exactly as the same bytes written: the query names
// the case, the path says how the body is given.
TEST_F(ServerTest, KeptBodiesAreAnsweredAsTheirBytesWritten) {
  struct Case {
    std::string body;
    bool declare;      // Content-Length set first
    std::string type;  // Content-Type set first, when not empty
    std::string more;  // written after it
  };
  // Static, so the handler can use the table without capturing it and the table outlives the
  // server, which TearDown stops only after the test body has returned. The sizes 32768 and 32769
  // lie on either side of the buffer limit.
  static const std::vector<Case> cases = {
      {"{\"a\":1}\n", true, "", ""},
      {"{\"a\":1}\n", false, "", ""},
      {"<html><body>hi</body></html>", false, "", ""},
      {"[]\n", true, "application/json", ""},
      {"abc", false, "", "def"},
      {"", true, "", ""},
      {std::string(32768, 'k'), true, "", ""},
      {std::string(32769, 'k'), false, "", ""},
      {"[" + std::string(100000, ' ') + "]", true, "", ""},
  };
  serve([](web::Request& req, web::Response& res) -> awaitable<void> {
    // The query is the index of the case, so both paths answer with the same data.
    const Case& k = cases[std::stoul(std::string(req.rawQuery()))];
    if (k.declare)
      res.headers().set("Content-Length", std::to_string(k.body.size() + k.more.size()));
    if (!k.type.empty()) res.headers().set("Content-Type", k.type);
    base::Error e;
    if (req.path() == "/kept") {
      e = co_await res.writeKept(std::make_shared<const web::KeptBody>(k.body));
    } else {
      e = co_await res.write(k.body);
    }
    EXPECT_FALSE(e) << e.text();
    if (!k.more.empty()) co_await res.write(k.more);
  });
  // The clock may move on between the two answers, so Date is left out. Everything else must
  // agree, including the order of the fields.
  const auto withoutDate = [](Answer a) {
    std::erase_if(a.fields, [](const auto& f) { return f.first == "Date"; });
    return a;
  };
  Client c(port());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (const char* method : {"GET", "HEAD"}) {
      const std::string query = "?" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
      const bool head = std::string_view(method) == "HEAD";
      ASSERT_TRUE(c.send(std::string(method) + " /written" + query));
      const Answer written = withoutDate(c.read(head));
      ASSERT_TRUE(c.send(std::string(method) + " /kept" + query));
      const Answer kept = withoutDate(c.read(head));
      ASSERT_TRUE(written.complete && kept.complete) << i << method;
      EXPECT_EQ(kept.status, written.status) << i << method;
      EXPECT_EQ(kept.fields, written.fields) << i << method;
      EXPECT_EQ(kept.rawBody, written.rawBody) << i << method;
      // A HEAD answer has no body, so the comparison with the case's bytes applies to GET only.
      if (!head) {
        EXPECT_EQ(kept.body, cases[i].body + cases[i].more) << i;
      }
    }
  }
}

// The handler writes as it would for GET and the server withholds the bytes. Five bytes fit the
// buffer, so their length is known and sent. 40000 outgrow it, so the head leaves with neither a
// length nor a transfer coding. A handler may also declare a length and write nothing, as
// "/declared" does.
TEST_F(ServerTest, HeadGetsTheHeadOfGetWithoutBody) {
  serve([](web::Request& req, web::Response& res) -> awaitable<void> {
    if (req.path() == "/declared") {
      res.headers().set("Content-Length", "1234");
      co_return;
    }
    co_await writeSized(req, res);
  });
  Client c(port());
  ASSERT_TRUE(c.send("HEAD /?5 HTTP/1.1\r\n\r\n"));
  Answer a = c.read(true);
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.field("Content-Length"), "5");
  EXPECT_EQ(a.field("Content-Type"), "text/plain; charset=utf-8");

  ASSERT_TRUE(c.send("HEAD /?40000 HTTP/1.1\r\n\r\n"));
  a = c.read(true);
  ASSERT_TRUE(a.complete);
  EXPECT_FALSE(a.has("Content-Length"));
  EXPECT_FALSE(a.has("Transfer-Encoding"));

  ASSERT_TRUE(c.send("HEAD /declared HTTP/1.1\r\n\r\n"));
  a = c.read(true);
  EXPECT_EQ(a.field("Content-Length"), "1234");

  // No body bytes were sent for any of them: the next answer starts clean.
  ASSERT_TRUE(c.send(get("/?3")));
  a = c.read();
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.body, "zzz");
}

TEST_F(ServerTest, FirstStatusWinsAndLaterOnesAreReported) {
  serve([](web::Request& req, web::Response& res) -> awaitable<void> {
    if (req.path() == "/twice") {
      res.setStatus(201);
      res.setStatus(400);
    } else {
      co_await res.write("body");  // fixes 200
      // The write above has already settled on 200, although no handler named it, so that is the
      // status reported as set.
      res.setStatus(404);
    }
  });
  Client c(port());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(c.send(get("/twice")));
  const Answer first = c.read();
  ASSERT_TRUE(c.send(get("/late")));
  const Answer second = c.read();
  // Both answers are in hand here. "body" stays in the buffer while the handler runs, so the line
  // about 404 is logged before the second answer leaves.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.field("Content-Length"), "0");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "body");
  EXPECT_NE(err.find("superfluous status 400 ignored: 201 already set\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("superfluous status 404 ignored: 200 already set\n"), std::string::npos)
      << err;
}

TEST_F(ServerTest, StatusesWithoutBodyRefuseWrites) {
  serve([this](web::Request& req, web::Response& res) -> awaitable<void> {
    res.setStatus(std::stoi(std::string(req.rawQuery())));
    // Answers with 204 or 304 end with their head. Body bytes sent after it would be taken by the
    // client for the start of the next answer, so the write has to return an error.
    const base::Error e = co_await res.write("ignored");
    std::lock_guard<std::mutex> g(lock_);
    note_ = e ? e.text() : "accepted";
  });
  Client c(port());
  for (const int status : {204, 304}) {
    ASSERT_TRUE(c.send(get("/?" + std::to_string(status))));
    const Answer a = c.read();
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.status, status);
    EXPECT_FALSE(a.has("Content-Length"));
    EXPECT_FALSE(a.has("Content-Type"));
    std::lock_guard<std::mutex> g(lock_);
    EXPECT_NE(note_, "accepted");
  }
  ASSERT_TRUE(c.send(get("/?200")));
  EXPECT_EQ(c.read().body, "ignored");
}

// The handler writes five bytes whatever the query declares. With 10 declared the client would
// wait for five more, and closing is the only way left to show that they will not come. That
// answer is fetched with readToEnd, because read would report it as incomplete.
TEST_F(ServerTest, DeclaredContentLengthIsKeptAndAShortBodyCloses) {
  serve([](web::Request& req, web::Response& res) -> awaitable<void> {
    res.headers().set("Content-Length", req.rawQuery());
    co_await res.write("hello");
  });
  Client c(port());
  ASSERT_TRUE(c.send(get("/?5")));
  Answer a = c.read();
  EXPECT_EQ(a.field("Content-Length"), "5");
  EXPECT_EQ(a.body, "hello");
  ASSERT_TRUE(c.send(get("/?10")));
  EXPECT_EQ(c.readToEnd().substr(0, 9), "HTTP/1.1 ");
  EXPECT_TRUE(c.endedOrderly());
}

// Each of the two line-end characters becomes a space, which is why "a" is followed by two. Sent
// as they are, they would end the field and start one named Injected.
TEST_F(ServerTest, HeaderValuesCannotAddFields) {
  serve([](web::Request&, web::Response& res) -> awaitable<void> {
    res.headers().set("X-Echo", "a\r\nInjected: yes");
    co_return;
  });
  Client c(port());
  ASSERT_TRUE(c.send(get("/")));
  const Answer a = c.read();
  EXPECT_EQ(a.field("X-Echo"), "a  Injected: yes");
  EXPECT_FALSE(a.has("Injected"));
}

// ---- the request as handlers see it ----

TEST_F(ServerTest, RequestExposesMethodTargetPathAndHeaders) {
  serve([](web::Request& req, web::Response& res) -> awaitable<void> {
    std::string values;
    for (const auto v : req.headerValues("X-MULTI")) values += "[" + std::string(v) + "]";
    co_await res.write(std::string(req.method()) + "|" + std::string(req.target()) + "|" +
                       std::string(req.path()) + "|" + std::string(req.rawQuery()) + "|" +
                       std::to_string(req.version()) + "|" + std::string(req.header("x-multi")) +
                       "|" + values + "|" + (req.hasHeader("Absent") ? "y" : "n") + "|" +
                       (req.hasBody() ? "body" : "none"));
  });
  Client c(port());
  // The method keeps its case and the target stays as sent, while the path is decoded:
  // "/p%41th%3F" becomes "/pAth?". The query is not decoded. header gives the first of two fields
  // of that name; headerValues gives both and does not split "2, 3" at the comma.
  ASSERT_TRUE(c.send("get /p%41th%3F?q=%41 HTTP/1.1\r\nX-Multi: 1\r\nx-multi: 2, 3\r\n\r\n"));
  EXPECT_EQ(c.read().body, "get|/p%41th%3F?q=%41|/pAth?|q=%41|11|1|[1][2, 3]|n|none");
  ASSERT_TRUE(
      c.send("OPTIONS http://example.com/x/y?z HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(c.read().body, "OPTIONS|http://example.com/x/y?z|/x/y|z|10|||n|none");
  // A declared length of 0 counts as having no body.
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(c.read().body, "POST|/|/||11|||n|none");
}

TEST_F(ServerTest, ChunkedRequestBodyIsDechunked) {
  serve([](web::Request& req, web::Response& res) -> awaitable<void> {
    // Asked before the body is read, so the answer shows what the request's head alone tells.
    const bool hasBody = req.hasBody();
    const std::string body = co_await readAll(req);
    co_await res.write(std::string(hasBody ? "body:" : "none:") + body);
  });
  // The chunk extension ";ext=1" and the trailer field must not show up in the body: "Wiki" and
  // "pedia" are all that is left. The requests that follow on the same connection show that the
  // trailer was consumed as well.
  Client c(port());
  ASSERT_TRUE(
      c.send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
             "4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\nTrailer: t\r\n\r\n"));
  EXPECT_EQ(c.read().body, "body:Wikipedia");
  // A Content-Length body that arrives in pieces.
  ASSERT_TRUE(c.send("PUT / HTTP/1.1\r\nContent-Length: 6\r\n\r\nabc"));
  ASSERT_TRUE(c.send("def"));
  EXPECT_EQ(c.read().body, "body:abcdef");
  ASSERT_TRUE(c.send(get("/")));
  EXPECT_EQ(c.read().body, "none:");
}

TEST_F(ServerTest, SizedBodyEndsAtItsLengthAndAnEarlyEndIsAnError) {
  serve([this](web::Request& req, web::Response& res) -> awaitable<void> {
    std::string body;
    // Seven bytes per read make the long body take tens of thousands of reads, and each has to
    // continue where the last one stopped.
    char piece[7];
    for (;;) {
      const web::BodyRead r = co_await req.readSome(piece);
      if (r.error) {
        std::lock_guard<std::mutex> guard(lock_);
        note_ = r.error.text();
        co_return;
      }
      if (r.size == 0) break;
      body.append(piece, r.size);
    }
    co_await res.write(std::to_string(body.size()) + ":" + body.substr(0, 3) + ":" +
                       body.substr(body.size() > 3 ? body.size() - 3 : 0));
  });
  // Bodies larger and smaller than what one read takes, each followed at once
  // by the next request.
  std::string body(300 * 1024, 'm');
  body.replace(0, 3, "abc");
  body.replace(body.size() - 3, 3, "xyz");
  Client c(port());
  // All three requests go out in one send. A body read one byte too far would eat into the next
  // request line, and one read short would leave its rest to be taken for a request.
  ASSERT_TRUE(c.send("PUT /a HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body + "POST /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" +
                     get("/c")));
  EXPECT_EQ(c.read().body, std::to_string(body.size()) + ":abc:xyz");
  EXPECT_EQ(c.read().body, "5:hel:llo");
  EXPECT_EQ(c.read().body, "0::");

  Client early(port());
  ASSERT_TRUE(early.send("PUT / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
  early.halfClose();
  // The handler notes the error and returns without writing, so the client gets an empty 200
  // before the connection ends.
  EXPECT_EQ(early.read().status, 200);
  EXPECT_TRUE(early.closedByServer());
  std::lock_guard<std::mutex> guard(lock_);
  EXPECT_EQ(note_, "unexpected EOF");
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  serve([](web::Request& req, web::Response& res) -> awaitable<void> {
    if (req.path() == "/read") {
      co_await res.write("got " + co_await readAll(req));
    } else {
      co_await res.write("not read");
    }
  });
  Client c(port());
  ASSERT_TRUE(c.send("POST /read HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The interim answer is 25 bytes long: 21 for "HTTP/1.1 100 Continue" and 4 for two line ends.
  // The client sends its body only after this, so a server that waited for the body first would
  // run into the time limit.
  EXPECT_EQ(c.readExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("hello"));
  Answer a = c.read();
  EXPECT_EQ(a.body, "got hello");
  EXPECT_FALSE(a.has("Connection"));

  // Never read: no invitation, and the connection ends after the answer.
  ASSERT_TRUE(c.send("POST /skip HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  a = c.read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "not read");
  // The server cannot know whether the five body bytes will still come, so it could not tell where
  // a next request starts.
  EXPECT_EQ(a.field("Connection"), "close");
  EXPECT_TRUE(c.closedByServer());
}

// A body the handler left unread stands between the connection and the next request, so the server
// reads it and throws it away. That is done up to a limit of 262144 bytes: 100000 is drained and
// the connection goes on, while 307200 is over it and the connection ends after the answer.
TEST_F(ServerTest, UnreadBodyIsDrainedUpTo256KiB) {
  serve([](web::Request&, web::Response& res) -> awaitable<void> { co_await res.write("ok"); });
  Client c(port());
  const std::string small(100000, 'b');
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + small));
  EXPECT_EQ(c.read().body, "ok");
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  EXPECT_EQ(c.read().body, "ok");
  ASSERT_TRUE(c.send(get("/")));
  EXPECT_EQ(c.read().body, "ok");

  Client big(port());
  const std::string large(300 * 1024, 'b');
  ASSERT_TRUE(big.send("POST / HTTP/1.1\r\nContent-Length: 307200\r\n\r\n" + large));
  EXPECT_EQ(big.read().body, "ok");
  EXPECT_TRUE(big.closedByServer());
}

// The text comes back as sent, including the space before the value, and ends with the bracket
// that closes it. In the second request the chunks cut through the key and the string, yet the
// result is one value and the "[1]" after it is left out. The unread rest must not disturb the
// next request, and a request without a body gives an empty text.
TEST_F(ServerTest, ReadJsonValueStopsAtTheEndOfTheFirstValue) {
  serve([](web::Request& req, web::Response& res) -> awaitable<void> {
    co_await res.write("[" + co_await web::readJsonValue(req) + "]");
  });
  Client c(port());
  const std::string body = "{\"a\":[1,2]} trailing garbage";
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body));
  EXPECT_EQ(c.read().body, "[{\"a\":[1,2]}]");
  ASSERT_TRUE(
      c.send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\n {\"\r\n5\r\nk\":\"v\r\n5\r\n\"}[1]\r\n0\r\n\r\n"));
  EXPECT_EQ(c.read().body, "[ {\"k\":\"v\"}]");
  ASSERT_TRUE(c.send(get("/")));
  EXPECT_EQ(c.read().body, "[]");
}

// ---- refusals ----

TEST_F(ServerTest, OversizedHeaderIsRefusedWith431) {
  serve([this](web::Request&, web::Response& res) -> awaitable<void> {
    ++calls_;
    co_await res.write("served");
  });
  // total covers the whole head: 24 bytes of start, the filling and 4 bytes for the two closing
  // line ends. A size of 1052672 therefore needs 1052644 fill bytes.
  const auto requestOfSize = [](std::size_t total) {
    const std::string start = "GET / HTTP/1.1\r\nX-Fill: ";
    return start + std::string(total - start.size() - 4, 'f') + "\r\n\r\n";
  };
  const struct {
    std::size_t size;
    int status;
  } cases[] = {{kHeaderLimit, 200}, {kHeaderLimit + 1, 431}, {2 * 1024 * 1024, 431}};
  for (const auto& k : cases) {
    Client c(port());
    const std::string request = requestOfSize(k.size);
    ASSERT_EQ(request.size(), k.size);
    // The client sends everything before it reads, even the part beyond the limit. The server has
    // to take that rest in, since a reset at this point could cost the client the 431.
    ASSERT_TRUE(c.send(request));
    const Answer a = c.read();
    ASSERT_TRUE(a.complete) << k.size;
    EXPECT_EQ(a.status, k.status) << k.size;
    if (k.status == 431) {
      EXPECT_EQ(a.body, "431 Request Header Fields Too Large");
      EXPECT_EQ(a.field("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_TRUE(c.closedByServer());
    } else {
      EXPECT_EQ(a.body, "served");
    }
  }
  // Only the request of exactly the limit reached the handler.
  EXPECT_EQ(calls_, 1);
  Client after(port());
  ASSERT_TRUE(after.send(get("/")));
  EXPECT_EQ(after.read().body, "served");
}

TEST_F(ServerTest, MalformedRequestsGet400AndClose) {
  serve([this](web::Request&, web::Response& res) -> awaitable<void> {
    ++calls_;
    co_await res.write("served");
  });
  // The rows break the request line, the fields, the escapes in the target, the body length or the
  // transfer coding. A field line ended by a bare line feed is refused as well. HTTP/2.0 is well
  // formed but not spoken here, hence 505 in place of 400.
  const struct {
    std::string request;
    int status;
    // The reading side has to know that the request was HEAD, or it would wait for a body that is
    // not sent.
    bool head = false;
  } cases[] = {
      {"garbage\r\n\r\n", 400},
      {"\x01\x02\x03 / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nConnection: a;\x01\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nConnection: a;b\nX: y\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\n\r\n", 400},
      {"GET /a% HTTP/1.1\r\n\r\n", 400},
      {"GET relative HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      // A coding before chunked would pass the body on still coded.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: foo\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"GET / HTTP/x\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      // The answer to a HEAD request has no body, even this one.
      {"HEAD /a%zz HTTP/1.1\r\n\r\n", 400, true},
      {"HEAD / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, true},
  };
  for (const auto& k : cases) {
    Client c(port());
    ASSERT_TRUE(c.send(k.request));
    const Answer a = c.read(k.head);
    ASSERT_TRUE(a.complete) << k.request;
    EXPECT_EQ(a.status, k.status) << k.request;
    EXPECT_EQ(a.field("Connection"), "close") << k.request;
    EXPECT_TRUE(c.closedByServer()) << k.request;
  }
  // The server answered each of these itself; no handler ran.
  EXPECT_EQ(calls_, 0);
}

// HTTP/1.0 has no transfer codings: a peer of that version may have framed
// the message otherwise, so the connection ends after it (RFC 9112 6.1).
TEST_F(ServerTest, ATransferCodingOnHttp10IsServedAndEndsTheConnection) {
  serve([](web::Request& req, web::Response& res) -> awaitable<void> {
    co_await res.write("got " + co_await readAll(req));
  });
  Client c(port());
  ASSERT_TRUE(
      c.send("POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  // The client asked for keep-alive and sent a second request in the same bytes, but only the
  // first is answered.
  const Answer a = c.read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "got abc");
  EXPECT_NE(a.field("Connection"), "keep-alive");
  EXPECT_TRUE(c.closedByServer());
}

// "zz" is no chunk size, so the end of the body cannot be found and the connection must end on
// both paths. The handler on "/read" first gets "abc", then the error, and can still answer with
// 400. The one on "/skip" does not look at the body and answers 200.
TEST_F(ServerTest, BadChunkedBodyFailsTheReadAndEndsTheConnection) {
  serve([](web::Request& req, web::Response& res) -> awaitable<void> {
    if (req.path() == "/read") {
      char chunk[100];
      // The bound keeps the test from looping forever if reads should bring neither an error nor
      // an end.
      for (int i = 0; i < 100; ++i) {
        const web::BodyRead r = co_await req.readSome(chunk);
        if (r.error) {
          res.setStatus(400);
          co_await res.write(r.error.text());
          co_return;
        }
        if (r.size == 0) break;
      }
    }
    co_await res.write("fine");
  });
  const std::string bad = "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\nhello\r\n0\r\n\r\n";
  for (const std::string& path : {std::string("/read"), std::string("/skip")}) {
    Client c(port());
    ASSERT_TRUE(c.send("POST " + path + " HTTP/1.1\r\n" + bad));
    const Answer a = c.read();
    ASSERT_TRUE(a.complete) << path;
    if (path == "/read") {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body.rfind("malformed request body", 0), 0u) << a.body;
    } else {
      EXPECT_EQ(a.status, 200);
    }
    EXPECT_TRUE(c.closedByServer()) << path;
  }
}

// ---- take-over, failures ----

TEST_F(ServerTest, TakeOverHandsTheSocketAndBufferedBytes) {
  serve([](web::Request& req, web::Response& res) -> awaitable<void> {
    if (req.path() == "/late") {
      // Once the head is out the connection cannot be given up. takeOver then returns a null
      // pointer with an error, and the response goes on working, so the reply still reaches the
      // client.
      co_await res.flush();
      auto [raw, err] = res.takeOver();
      std::string reply = "taken";
      if (!raw) reply = "refused: " + err.text();
      co_await res.write(reply);
      co_return;
    }
    // Bytes the server received beyond the request's head go along with the socket, which is how
    // "EXTRA" reaches the handler. After this call the response has no connection left: a second
    // takeOver gives null and a write fails.
    auto [raw, err] = res.takeOver();
    if (!raw) throw std::runtime_error(err.text());
    auto [again, againErr] = res.takeOver();
    const base::Error writeErr = co_await res.write("lost");
    const std::string reply = "buffered=[" + raw->buffered + "] again=" + (again ? "yes" : "no") +
                              " write=" + (writeErr ? "failed" : "ok");
    // as_tuple delivers a failed write as a value, so a client that has gone does not make the
    // handler throw.
    co_await asio::async_write(raw->socket, asio::buffer(reply),
                               asio::as_tuple(asio::use_awaitable));
  });
  Client c(port());
  ASSERT_TRUE(c.send("GET /up HTTP/1.1\r\nUpgrade: x\r\n\r\nEXTRA"));
  EXPECT_EQ(c.readToEnd(), "buffered=[EXTRA] again=no write=failed");

  Client late(port());
  ASSERT_TRUE(late.send(get("/late")));
  const Answer a = late.read();
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.body.rfind("refused: ", 0), 0u) << a.body;
  EXPECT_GT(a.body.size(), std::string("refused: ").size());
}

// Nothing was written before the throw, so the client sees the connection end without a status
// line. The message goes to standard error, and the next connection is served as usual.
TEST_F(ServerTest, EscapingExceptionClosesTheConnectionOnly) {
  serve([](web::Request& req, web::Response& res) -> awaitable<void> {
    if (req.path() == "/boom") throw std::runtime_error("handler exploded");
    co_await res.write("alive");
  });
  ::testing::internal::CaptureStderr();
  Client c(port());
  ASSERT_TRUE(c.send(get("/boom")));
  EXPECT_FALSE(c.read().complete);
  EXPECT_TRUE(c.closedByServer());
  Client next(port());
  ASSERT_TRUE(next.send(get("/")));
  EXPECT_EQ(next.read().body, "alive");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("handler exploded"), std::string::npos) << err;
}

TEST_F(ServerTest, FailedWriteIsReturnedFromThenOn) {
  // A promise cannot be copied. Behind a shared pointer it can be captured by a lambda that stays
  // copyable, and it lives until the handler is done with it, even if the test body has already
  // returned on a failed check.
  auto outcome = std::make_shared<std::promise<std::pair<std::string, std::string>>>();
  auto result = outcome->get_future();
  serve([outcome](web::Request&, web::Response& res) -> awaitable<void> {
    const std::string piece(64 * 1024, 'w');
    base::Error first;
    // The first writes may still succeed into the socket's buffer, so the handler goes on until
    // one fails. The bound of 4000 pieces, 250 MiB in all, ends the loop if no write does.
    for (int i = 0; i < 4000 && !first; ++i) first = co_await res.write(piece);
    const base::Error second = co_await res.write("x");
    const base::Error third = co_await res.flush();
    // The error must be the same for write and flush; "differs" stands in when it is not, and
    // fails the comparison below.
    outcome->set_value({first.text(), second.text() == third.text() ? second.text() : "differs"});
  });
  {
    Client c(port());
    ASSERT_TRUE(c.send(get("/")));
    c.reset();
  }
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto [first, later] = result.get();
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(later, first);
}

TEST_F(ServerTest, HundredsOfConcurrentConnectionsAreServed) {
  constexpr int kClients = 300;
  serve(
      [this](web::Request&, web::Response& res) -> awaitable<void> {
        ++inFlight_;
        // Every answer waits until all requests are in handlers at once.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Waiting on a timer gives the thread back. With four threads for 300 handlers, a blocking
        // wait would hold the count at four. The count only goes up, so once it reaches 300 each
        // handler sees it, and 20000 waits of a millisecond bound the time to about 20 seconds.
        for (int i = 0; i < 20000 && inFlight_.load() < kClients; ++i) {
          timer.expires_after(std::chrono::milliseconds(1));
          co_await timer.async_wait(asio::use_awaitable);
        }
        co_await res.write(inFlight_.load() >= kClients ? "together" : "alone");
      },
      4);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send(get("/")));
  }
  // No answer is read until all requests have been sent, because none of them is due before the
  // last has arrived.
  int together = 0;
  for (auto& c : clients) together += c->read().body == "together" ? 1 : 0;
  EXPECT_EQ(together, kClients);
}

// ---- listening ----

TEST(ServerAccept, TemporaryFailureIsLoggedAndRetried) {
  // The accept loop must survive running out of descriptors. The client connects while descriptors
  // can still be made and waits unaccepted; run then starts under a lowered limit, fails to accept
  // and logs it. Raising the limit again lets a later try take the waiting client.
  web::Server s(
      [](web::Request&, web::Response& res) -> awaitable<void> { co_await res.write("accepted"); });
  ASSERT_FALSE(s.listen("127.0.0.1:0"));
  Client c(s.port());  // waits in the backlog
  ASSERT_TRUE(c.send(get("/")));

  // Standard error through a pipe, to see the log line as it is made.
  int logPipe[2];
  ASSERT_EQ(::pipe(logPipe), 0);
  const int savedErr = ::dup(STDERR_FILENO);
  ::dup2(logPipe[1], STDERR_FILENO);
  // UBSan checks a call's dynamic type, the first time it meets it, by
  // writing to a pipe; with no descriptor to spare that check fails falsely.
  // The timer call the accept loop makes while starved is made here first.
  {
    asio::io_context warm;
    asio::steady_timer timer(warm);
    timer.expires_after(std::chrono::milliseconds(5));
  }
  // No descriptor can be made while the limit sits at the lowest free one.
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  // dup returns the lowest number that is free. If that is 12, numbers 0 to 11 are taken, and a
  // limit of 12 allows no others, so the next accept fails. Descriptors that are already open keep
  // working.
  const int lowestFree = ::dup(0);
  ::close(lowestFree);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowestFree);
  ::setrlimit(RLIMIT_NOFILE, &low);

  // Started only now, so that the first accept meets the lowered limit.
  std::thread runner([&s] { s.run(1); });
  std::string log;
  const std::string wanted = "accept error: too many open files; retrying in 5ms\n";
  // A log line may arrive in parts, so the text is gathered until the wanted line is in it. Each
  // wait is bounded to 20 seconds, and a timeout leaves the loop for the check at the end.
  for (int i = 0; i < 100 && log.find(wanted) == std::string::npos; ++i) {
    pollfd p{logPipe[0], POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) break;
    char chunk[512];
    const ssize_t n = ::read(logPipe[0], chunk, sizeof chunk);
    if (n <= 0) break;
    log.append(chunk, static_cast<std::size_t>(n));
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // An answer here means that the loop tried again after the limit was raised.
  const Answer a = c.read();

  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  ::close(logPipe[0]);
  ::close(logPipe[1]);
  s.stop();
  runner.join();
  EXPECT_NE(log.find(wanted), std::string::npos) << log;
  EXPECT_EQ(a.body, "accepted");
}

TEST(ServerListen, ReportsAPortInUse) {
  web::Server first([](web::Request&, web::Response&) -> awaitable<void> { co_return; });
  ASSERT_FALSE(first.listen(":0"));
  const std::string port = std::to_string(first.port());
  for (const std::string& address : {":" + port, "127.0.0.1:" + port}) {
    web::Server second([](web::Request&, web::Response&) -> awaitable<void> { co_return; });
    const base::Error e = second.listen(address);
    EXPECT_EQ(e.text(), "listen tcp " + address + ": bind: address already in use");
  }
  const base::Error e = web::listenAndServe(
      ":" + port, [](web::Request&, web::Response&) -> awaitable<void> { co_return; }, 1);
  EXPECT_EQ(e.text(), "listen tcp :" + port + ": bind: address already in use");
}

// ---- the client leaving while a handler waits ----

// Work that only ends by cancellation.
awaitable<void> waitForever() {
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  // A cancelled wait throws, and that exception is what ends this coroutine.
  co_await never.async_wait(asio::use_awaitable);
}

TEST_F(ServerTest, WorkIsCancelledOnceTheClientLeaves) {
  struct {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> bodies;
  } seen;
  serve([&seen](web::Request& req, web::Response&) -> awaitable<void> {
    std::string body;
    // The error is turned into a text, so that the row with a broken body still goes on to the
    // watch below.
    try {
      body = co_await readAll(req);
    } catch (const std::runtime_error&) {
      body = "bad body";
    }
    // True means that the client left and the work was cancelled; false means that the work ended
    // first. The body is read before this, so the watch starts behind it.
    const bool left = co_await req.untilClientLeaves(waitForever());
    std::lock_guard lock(seen.m);
    seen.bodies.push_back(left ? body : "not left");
    seen.cv.notify_all();
  });
  const struct {
    std::string request;
    bool reset;
    std::string body;
  } cases[] = {
      {get("/closed"), false, ""},
      {get("/reset"), true, ""},
      {"POST /sized HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", false, "hello"},
      {"POST /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true,
       "abc"},
      // A body that fails to parse ends the connection after the answer, yet
      // the client's leaving is still noticed.
      {"POST /bad HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, "bad body"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    {
      // The inner block closes the connection before the wait below: the destructor ends it in an
      // orderly way unless the row asks for a reset.
      Client c(port());
      ASSERT_TRUE(c.send(cases[i].request));
      if (cases[i].reset) c.reset();
    }
    std::unique_lock lock(seen.m);
    // The rows run one after another, so entry i belongs to row i once the list has i + 1 entries.
    ASSERT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(20), [&] {
      return seen.bodies.size() == i + 1;
    })) << cases[i].request;
    EXPECT_EQ(seen.bodies[i], cases[i].body);
  }
}

// Work that ends by itself is not taken for a client that left, whether it
// ended before the watch began or while it ran; a pipelined next request
// that arrived meanwhile is kept for its turn.
TEST_F(ServerTest, WorkThatEndsKeepsANextRequestForItsTurn) {
  struct {
    std::mutex m;
    std::condition_variable cv;
    std::function<void()> open;
  } gate;
  serve([&gate](web::Request& req, web::Response& res) -> awaitable<void> {
    if (req.path() == "/quick") {
      // The lambda captures nothing, so its coroutine does not depend on the closure, which is
      // gone after this statement.
      const bool left = co_await req.untilClientLeaves([]() -> awaitable<void> { co_return; }());
      co_await res.write(left ? "left" : "quick");
      co_return;
    }
    if (req.path() != "/watch") {
      co_await res.write("next");
      co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(gate.m);
      // open is called from the test's thread, and a timer must not be used from two threads at
      // once, so the cancel is posted to the timer's own executor. The timer lives in this
      // handler's frame, so open may be called only while the handler is still waiting.
      gate.open = [&timer] { asio::post(timer.get_executor(), [&timer] { timer.cancel(); }); };
      gate.cv.notify_all();
    }
    // as_tuple makes the cancelled wait return normally, so the work counts as ended by itself.
    // The timer comes in as a parameter and not as a capture, so that the coroutine does not lean
    // on the closure.
    const auto opened = [](asio::steady_timer& t) -> awaitable<void> {
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    const bool left = co_await req.untilClientLeaves(opened(timer));
    co_await res.write(left ? "left" : "opened");
  });
  Client c(port());
  ASSERT_TRUE(c.send(get("/quick")));
  EXPECT_EQ(c.read().body, "quick");
  ASSERT_TRUE(c.send(get("/watch")));
  {
    std::unique_lock lock(gate.m);
    // The handler fills in open once its timer exists; before that there is nothing to call.
    ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(20), [&] { return bool(gate.open); }));
  }
  ASSERT_TRUE(c.send(get("/next")));
  // Long enough for the watch to begin and take in the next request.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  gate.open();
  EXPECT_EQ(c.read().body, "opened");
  EXPECT_EQ(c.read().body, "next");
  // After the held request has been answered, the connection still takes new ones.
  ASSERT_TRUE(c.send(get("/again")));
  EXPECT_EQ(c.read().body, "next");
}

// Service names are not looked up, so ":http" is as invalid as 70000, which is above the highest
// port, 65535. In "::1:80" the colons leave it unclear where the port begins. The text names the
// address twice, once for the call and once for the cause.
TEST(ServerListen, RejectsMalformedAddresses) {
  const struct {
    std::string address;
    std::string text;
  } cases[] = {
      {"3000", "listen tcp 3000: address 3000: missing port in address"},
      {":http", "listen tcp :http: address :http: invalid port"},
      {":70000", "listen tcp :70000: address :70000: invalid port"},
      {"::1:80", "listen tcp ::1:80: address ::1:80: too many colons in address"},
  };
  for (const auto& c : cases) {
    web::Server s([](web::Request&, web::Response&) -> awaitable<void> { co_return; });
    EXPECT_EQ(s.listen(c.address).text(), c.text);
  }
}

TEST(ServerListen, AnyAddressServesLoopback) {
  web::Server s(
      [](web::Request&, web::Response& res) -> awaitable<void> { co_await res.write("any"); });
  ASSERT_FALSE(s.listen(":0"));
  std::thread runner([&s] { s.run(1); });
  // Stops the server and joins its thread on each way out, including a failed ASSERT_TRUE, which
  // returns from the test. Destroying a thread that is still joinable would end the program. It is
  // declared after the server and the thread, so it is destroyed before them.
  struct Join {
    web::Server& s;
    std::thread& t;
    ~Join() {
      s.stop();
      t.join();
    }
  } join{s, runner};
  Client c(s.port());
  ASSERT_TRUE(c.send(get("/")));
  EXPECT_EQ(c.read().body, "any");
}

}  // namespace
