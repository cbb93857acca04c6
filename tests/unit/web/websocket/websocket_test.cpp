/*
 * Tests the websocket upgrade, its token and origin checks, the frame encoding and the feed that
 * sends messages to a client. A fake request and response stand in for the HTTP server, so
 * refusals are checked without a network. Tests that need a connection hand one end of a loopback
 * TCP pair to the code and read the other end as the client. Work queued on an io_context moves
 * only while a test or helper runs that context, so the order of spawning, running and blocking
 * reads matters. Received frames are decoded by a reader written here, independent of the encoder
 * under test.
 */
#include "web/websocket/websocket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "web/http/taken_connection.hpp"
#include "web/websocket/detail.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Folds only ASCII letters, independent of locale: 'A' (65) plus 32 is 'a' (97), and other bytes
// compare as they are. The size test must come first, because std::equal with three iterators
// trusts b to be as long as a.
bool equalFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// Keeps the fields as an ordered list, not a map, so that one name can occur on several lines and
// in several spellings. with() appends and never replaces; to change a value, call without()
// first, as the refusal rows do.
class FakeRequest final : public web::Request {
 public:
  std::string methodName = "GET";
  std::vector<std::pair<std::string, std::string>> fields;

  FakeRequest& with(std::string name, std::string value) {
    fields.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // Removes every line of the name, whatever its case, so a following with() leaves exactly one.
  FakeRequest& without(std::string_view name) {
    std::erase_if(fields, [&](const auto& f) { return equalFold(f.first, name); });
    return *this;
  }

  std::string_view method() const override { return methodName; }
  std::string_view target() const override { return "/noti"; }
  std::string_view path() const override { return "/noti"; }
  std::string_view rawQuery() const override { return {}; }
  bool hasQuery() const override { return false; }
  unsigned version() const override { return 11; }
  // The first matching line wins. A missing name and an empty value both give an empty view;
  // hasHeader() tells them apart. The view points into fields and must not be used after they
  // change.
  std::string_view header(std::string_view name) const override {
    for (const auto& [n, v] : fields) {
      if (equalFold(n, name)) return v;
    }
    return {};
  }
  bool hasHeader(std::string_view name) const override {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const auto& f) { return equalFold(f.first, name); });
  }
  std::vector<std::string_view> headerValues(std::string_view name) const override {
    std::vector<std::string_view> values;
    for (const auto& [n, v] : fields) {
      if (equalFold(n, name)) values.push_back(v);
    }
    return values;
  }
  bool hasBody() const override { return false; }
  asio::awaitable<web::BodyRead> readSome(std::span<char>) override { co_return web::BodyRead{}; }
};

// Records what the code under test does to the response. A test that expects the takeover to
// succeed must put a connection in raw first; otherwise takeOver() returns a null pointer without
// an error.
class FakeResponse final : public web::Response {
 public:
  web::Headers fields;
  std::optional<int> status;
  std::string body;
  std::unique_ptr<web::TakenConnection> raw;
  base::Error takeOverError;
  bool takenOver = false;

  web::Headers& headers() override { return fields; }
  // The first status sticks and later calls are ignored, so tests see the one that was set first.
  void setStatus(int s) override {
    if (!status) status = s;
  }
  asio::awaitable<base::Error> write(std::string_view bytes) override {
    body.append(bytes);
    co_return base::Error();
  }
  asio::awaitable<base::Error> flush() override { co_return base::Error(); }
  void breakOff() override { ADD_FAILURE() << "a feed breaks off no body"; }
  // Marks the attempt before looking at the error, so takenOver is true after a failed takeover
  // too. Success moves raw out, so it can be handed over only once.
  std::pair<std::unique_ptr<web::TakenConnection>, base::Error> takeOver() override {
    takenOver = true;
    if (takeOverError) return {nullptr, takeOverError};
    return {std::move(raw), base::Error()};
  }
};

// The sample key of RFC 6455. Its accept value is published, so tests can spell out the whole
// expected answer.
constexpr std::string_view rfcKey = "dGhlIHNhbXBsZSBub25jZQ==";

// Builds a request that passes all the upgrade checks, so a test can break one thing and know what
// caused the refusal. It has no Origin, which the origin check accepts.
FakeRequest handshake() {
  FakeRequest r;
  r.with("Host", "example.com:3000")
      .with("Connection", "Upgrade")
      .with("Upgrade", "websocket")
      .with("Sec-Websocket-Version", "13")
      .with("Sec-Websocket-Key", std::string(rfcKey));
  return r;
}

struct SocketPair {
  tcp::socket server;
  tcp::socket client;
};

// Port 0 lets the system pick a free port, which local_endpoint() then reports. The blocking
// connect can precede accept on the same thread because the listening socket queues the
// connection. The acceptor closes on return without affecting the accepted socket.
SocketPair loopbackPair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  return {std::move(server), std::move(client)};
}

// `buffered` holds bytes that count as already received from the client, ahead of anything still
// in the socket.
std::unique_ptr<web::TakenConnection> rawOf(tcp::socket socket, std::string buffered = {}) {
  return std::unique_ptr<web::TakenConnection>(
      new web::TakenConnection{std::move(socket), std::move(buffered)});
}

// Drives one coroutine to its end and returns its result, or rethrows its exception from get().
// io.run() returns when the context has no work left at all, not merely when this task is done, so
// a task must not leave endless work behind.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  // A context that has run out of work stays stopped, and run() would return at once without this
  // restart.
  io.restart();
  io.run();
  return result.get();
}

// Reads what the peer can still read: the bytes up to end of stream.
std::string readToEnd(tcp::socket& socket) {
  std::string got;
  std::array<char, 4096> chunk;
  boost::system::error_code ec;
  // These reads block, so the server side must already be closed or about to be closed by the
  // system. The cap of 1000 reads keeps a stream that never ends from looping forever.
  for (int i = 0; i < 1000 && !ec; ++i) {
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    got.append(chunk.data(), n);
  }
  // Only an orderly close gives eof; a connection reset, for example, fails the test here.
  EXPECT_EQ(ec, asio::error::eof);
  return got;
}

// Keeps the first two header bytes raw so tests can check the FIN, RSV, opcode and mask bits.
// headerSize includes the extended length bytes, which shows whether the shortest length form was
// used.
struct Frame {
  unsigned char first = 0;
  unsigned char second = 0;
  std::size_t headerSize = 0;
  std::string payload;
};

// Reads frames up to and including the one with FIN set.
asio::awaitable<std::vector<Frame>> readMessage(tcp::socket& socket) {
  std::vector<Frame> frames;
  // The cap ends the loop if FIN never comes.
  for (int i = 0; i < 10000; ++i) {
    std::array<unsigned char, 2> head;
    co_await asio::async_read(socket, asio::buffer(head), asio::use_awaitable);
    Frame frame{head[0], head[1], 2, {}};
    // The low seven bits are the length itself up to 125; 126 announces two more length bytes and
    // 127 announces eight. No masking key is read, since frames from a server are unmasked.
    std::uint64_t length = head[1] & 0x7F;
    if (length >= 126) {
      std::array<unsigned char, 8> ext;
      const std::size_t extSize = length == 126 ? 2 : 8;
      co_await asio::async_read(socket, asio::buffer(ext.data(), extSize), asio::use_awaitable);
      length = 0;
      // Length bytes come most significant first: 0x04 then 0x00 gives 4 << 8 = 1024.
      for (std::size_t b = 0; b < extSize; ++b) length = (length << 8) | ext[b];
      frame.headerSize += extSize;
    }
    frame.payload.resize(length);
    co_await asio::async_read(socket, asio::buffer(frame.payload), asio::use_awaitable);
    frames.push_back(std::move(frame));
    // 0x80 is the FIN bit. It is taken from head because frame has just been moved from.
    if (head[0] & 0x80) break;
  }
  co_return frames;
}

// Sends one message on `feed` while the peer reads it.
std::vector<Frame> sendAndReceive(asio::io_context& io, web::Feed& feed, tcp::socket& client,
                                  const std::string& payload) {
  EXPECT_EQ(feed.offer(web::frameText(payload)), web::Feed::Offer::taken);
  feed.flush();
  // The reader is spawned before io.run() so that a single run serves both the feed's writing and
  // the client's reading. Feed::run() is not started here, so the context runs out of work once
  // the message has been read.
  auto received = asio::co_spawn(io, readMessage(client), asio::use_future);
  io.restart();
  io.run();
  EXPECT_FALSE(feed.ended());
  return received.get();
}

// ---- token test ----

TEST(WebsocketToken, LineTable) {
  struct Case {
    std::string_view line;
    std::string_view token;
    bool found;
  };
  // Elements are separated by commas and may have spaces or tabs around them. The scan goes from
  // left to right and gives up at the first malformed or empty element, so "keep-alive;x, Upgrade"
  // is false although the token follows, while "Upgrade," is true because the match comes first.
  const Case cases[] = {
      {"Upgrade", "upgrade", true},
      {"upgrade", "upgrade", true},
      {"UPGRADE", "upgrade", true},
      {"keep-alive, Upgrade", "upgrade", true},
      {"keep-alive,Upgrade", "upgrade", true},
      {" \tkeep-alive \t,\t Upgrade \t", "upgrade", true},
      {"Upgrade,", "upgrade", true},
      {"Upgrade, keep-alive", "upgrade", true},
      {"WebSocket", "websocket", true},
      {"8, 13", "13", true},
      {"Upgrade;x", "upgrade", false},
      {"Upgrade x", "upgrade", false},
      {"keep-alive;x, Upgrade", "upgrade", false},
      {"keep-alive Upgrade", "upgrade", false},
      {", Upgrade", "upgrade", false},
      {"keep-alive, , Upgrade", "upgrade", false},
      {"\"Upgrade\"", "upgrade", false},
      {"Upgrades", "upgrade", false},
      {"Upgrad", "upgrade", false},
      {"keep-alive", "upgrade", false},
      {"", "upgrade", false},
      {"   ", "upgrade", false},
      {"8", "13", false},
      {"13.0", "13", false},
      {"13\r", "13", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    EXPECT_EQ(web::ws::lineHasToken(c.line, c.token), c.found);
  }
}

// The first Connection line breaks off at ";x", and the token under another name must not count.
// The second line, added under a differently cased name, then has to be found.
TEST(WebsocketToken, EveryLineOfTheNameIsExamined) {
  FakeRequest r;
  r.with("Connection", "keep-alive;x, upgrade").with("Other", "upgrade");
  EXPECT_FALSE(web::ws::headerHasToken(r, "Connection", "upgrade"));
  r.with("connection", "Upgrade");
  EXPECT_TRUE(web::ws::headerHasToken(r, "Connection", "upgrade"));
}

// ---- origin check ----

TEST(WebsocketOrigin, Table) {
  struct Case {
    std::string_view host;
    std::optional<std::string_view> origin;
    bool accepted;
  };
  const Case cases[] = {
      {"example.com:3000", std::nullopt, true},
      {"example.com:3000", "http://example.com:3000", true},
      {"example.com:3000", "http://EXAMPLE.Com:3000", true},
      {"Example.COM:3000", "https://example.com:3000", true},
      {"example.com:3000", "http://example.com:3000/page?x=1", true},
      {"example.com:3000", "http://user@example.com:3000", true},
      {"[::1]:3000", "http://[::1]:3000", true},
      {"example.com", "http://example.com", true},
      {"example.com:3000", "http://example.com", false},
      {"example.com:3000", "http://example.com:3001", false},
      {"example.com:3000", "http://other.com:3000", false},
      {"example.com:3000", "http://example.com.evil:3000", false},
      {"example.com", "http://example.com:80", false},
      {"example.com:3000", "null", false},
      {"example.com:3000", "http://exa mple.com:3000", false},
      {"example.com:3000", "http://[::1", false},
      {"example.com:3000", "::::", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin.value_or("(none)")) + " vs " + std::string(c.host));
    FakeRequest r;
    r.with("Host", std::string(c.host));
    if (c.origin) r.with("Origin", std::string(*c.origin));
    EXPECT_EQ(web::ws::sameOriginCheck(r), c.accepted);
  }
}

// The matching Origin comes second, so accepting any matching line instead of the first would fail
// here.
TEST(WebsocketOrigin, OnlyTheFirstOriginCounts) {
  FakeRequest r;
  r.with("Host", "example.com:3000")
      .with("Origin", "http://other.com")
      .with("Origin", "http://example.com:3000");
  EXPECT_FALSE(web::ws::sameOriginCheck(r));
}

// ---- accept value ----

TEST(WebsocketAccept, RfcExample) {
  // RFC 6455 defines the value as the base64 form of a SHA-1 hash over the key and a fixed GUID;
  // the 20 hash bytes become 28 characters.
  EXPECT_EQ(web::ws::acceptValue(rfcKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// ---- refusals ----

TEST(WebsocketUpgrade, Refusals) {
  // The rows with two faults pin the order of the checks: POST without Upgrade reports check2, a
  // wrong method with version 8 reports check3, and a foreign Origin without a key reports check5.
  const std::string notWs = "websocket: the client is not using the websocket protocol: ";
  const std::string check1 = notWs + "'upgrade' token not found in 'Connection' header";
  const std::string check2 = notWs + "'websocket' token not found in 'Upgrade' header";
  const std::string check3 = notWs + "request method is not GET";
  const std::string check4 =
      "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
  const std::string check5 = "websocket: request origin not allowed by sameOriginCheck";
  const std::string check6 =
      "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank";
  struct Case {
    std::string name;
    std::function<void(FakeRequest&)> change;
    int status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"plain GET",
       [](FakeRequest& r) {
         // Nothing but Host remains, so several checks would fail; the reason must come from the
         // first of them.
         r = FakeRequest{};
         r.with("Host", "example.com:3000");
       },
       400, check1},
      {"no Connection", [](FakeRequest& r) { r.without("Connection"); }, 400, check1},
      {"Connection keep-alive",
       [](FakeRequest& r) { r.without("Connection").with("Connection", "keep-alive"); }, 400,
       check1},
      {"Connection Upgrade;x",
       [](FakeRequest& r) { r.without("Connection").with("Connection", "Upgrade;x"); }, 400,
       check1},
      {"upgrade on a second Connection line, no Upgrade",
       [](FakeRequest& r) {
         // The second Connection line satisfies the first check, so the refusal has to name the
         // missing Upgrade instead.
         r.without("Connection").without("Upgrade");
         r.with("Connection", "keep-alive;x").with("Connection", "upgrade");
       },
       400, check2},
      {"Upgrade h2c", [](FakeRequest& r) { r.without("Upgrade").with("Upgrade", "h2c"); }, 400,
       check2},
      {"POST", [](FakeRequest& r) { r.methodName = "POST"; }, 405, check3},
      {"POST without Upgrade",
       [](FakeRequest& r) {
         r.methodName = "POST";
         r.without("Upgrade");
       },
       400, check2},
      {"version 8",
       [](FakeRequest& r) {
         r.without("Sec-Websocket-Version").with("Sec-WebSocket-Version", "8");
       },
       400, check4},
      {"no version", [](FakeRequest& r) { r.without("Sec-Websocket-Version"); }, 400, check4},
      {"version 8 and POST",
       [](FakeRequest& r) {
         r.methodName = "PUT";
         r.without("Sec-Websocket-Version").with("Sec-Websocket-Version", "8");
       },
       405, check3},
      {"Origin of another host", [](FakeRequest& r) { r.with("Origin", "http://other.com:3000"); },
       403, check5},
      {"Origin of another port",
       [](FakeRequest& r) { r.with("Origin", "http://example.com:3001"); }, 403, check5},
      {"garbage Origin", [](FakeRequest& r) { r.with("Origin", "http://a b"); }, 403, check5},
      {"foreign Origin and no key",
       [](FakeRequest& r) { r.with("Origin", "http://other.com").without("Sec-Websocket-Key"); },
       403, check5},
      {"no key", [](FakeRequest& r) { r.without("Sec-Websocket-Key"); }, 400, check6},
      {"empty key",
       [](FakeRequest& r) { r.without("Sec-Websocket-Key").with("Sec-WebSocket-Key", ""); }, 400,
       check6},
  };
  const std::vector<std::pair<std::string, std::string>> refusalHeaders = {
      {"Sec-Websocket-Version", "13"},
      {"Content-Type", "text/plain; charset=utf-8"},
      {"X-Content-Type-Options", "nosniff"},
  };
  const std::map<int, std::string> bodies = {
      {400, "Bad Request\n"}, {403, "Forbidden\n"}, {405, "Method Not Allowed\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // Each row starts from a fresh valid handshake, context and response, so no change carries
    // over to the next.
    FakeRequest request = handshake();
    c.change(request);
    FakeResponse response;
    const web::Upgrade result = run(io, web::upgrade(request, response));
    EXPECT_FALSE(result.feed);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(response.status, c.status);
    const auto fields = response.fields.fields();
    // Compares the complete list, so an extra, missing or reordered header fails as well.
    EXPECT_EQ(std::vector(fields.begin(), fields.end()), refusalHeaders);
    EXPECT_EQ(response.body, bodies.at(c.status));
    // A refusal is an ordinary HTTP answer, so the connection must stay with the server.
    EXPECT_FALSE(response.takenOver);
  }
}

// All checks pass and the takeover itself fails. Since no connection has changed hands, the
// response can still carry a 500, and the error's text becomes the reason.
TEST(WebsocketUpgrade, TakeOverFailureIsAnsweredWith500) {
  asio::io_context io;
  FakeRequest request = handshake();
  FakeResponse response;
  response.takeOverError = base::Error("connection cannot be handed over");
  const web::Upgrade result = run(io, web::upgrade(request, response));
  EXPECT_FALSE(result.feed);
  EXPECT_EQ(result.reason, "connection cannot be handed over");
  EXPECT_TRUE(response.takenOver);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.fields.get("Sec-Websocket-Version"), "13");
  EXPECT_EQ(response.fields.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.fields.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(response.body, "Internal Server Error\n");
}

// ---- handshake over a real connection ----

TEST(WebsocketUpgrade, AnswersExactlyWithoutSubprotocolOrExtensions) {
  asio::io_context io;
  auto [server, client] = loopbackPair(io);
  FakeRequest request = handshake();
  // Swaps in a token list and a mixed-case protocol name, which must still pass. The offered
  // subprotocols and extensions must leave no trace in the answer below.
  request.without("Connection").without("Upgrade");
  request.with("Connection", "keep-alive, Upgrade")
      .with("Upgrade", "WebSocket")
      .with("Origin", "http://EXAMPLE.com:3000")
      .with("Sec-WebSocket-Protocol", "chat, superchat")
      .with("Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits");
  FakeResponse response;
  response.raw = rawOf(std::move(server));

  web::Upgrade result = run(io, web::upgrade(request, response));
  // An ASSERT, because the feed is dereferenced further down.
  ASSERT_TRUE(result.feed) << result.reason;
  EXPECT_EQ(result.reason, "");
  // The 101 answer is written straight to the taken connection, so the response object must stay
  // untouched.
  EXPECT_FALSE(response.status);
  EXPECT_EQ(response.body, "");
  EXPECT_TRUE(response.fields.fields().empty());

  const std::string expected =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
      "\r\n";
  // Reads exactly as many bytes as expected. Any surplus stays in the socket and would be taken
  // for the start of the first frame below.
  std::string got(expected.size(), '\0');
  asio::read(client, asio::buffer(got));
  EXPECT_EQ(got, expected);

  // The first bytes after the answer are the first message's frame.
  const std::string message = "{\"Msg\":\"Added Controller\"}\n";
  const auto frames = sendAndReceive(io, *result.feed, client, message);
  ASSERT_EQ(frames.size(), 1u);
  // 0x81 is FIN plus the text opcode. The 27-byte message fits the short length form, so the
  // second byte is the plain length with the mask bit clear.
  EXPECT_EQ(frames[0].first, 0x81);
  EXPECT_EQ(frames[0].second, message.size());
  EXPECT_EQ(frames[0].payload, message);

  // The feed must go first: readToEnd blocks until the connection is closed.
  result.feed.reset();
  EXPECT_EQ(readToEnd(client), "");
}

TEST(WebsocketUpgrade, DataBeforeHandshakeClosesTheConnection) {
  asio::io_context io;
  auto [server, client] = loopbackPair(io);
  FakeRequest request = handshake();
  FakeResponse response;
  // The two bytes start a masked, empty text frame, as if the client had sent it along with its
  // request.
  response.raw = rawOf(std::move(server), std::string("\x81\x80", 2));

  web::Upgrade result = run(io, web::upgrade(request, response));
  EXPECT_FALSE(result.feed);
  EXPECT_EQ(result.reason, "websocket: client sent data before handshake is complete");
  EXPECT_TRUE(response.takenOver);
  // The connection has already been taken over at this point, so no HTTP refusal can follow; the
  // client just sees it close.
  EXPECT_FALSE(response.status);
  EXPECT_EQ(response.body, "");
  result.feed.reset();  // a wrongly made feed must not keep the peer waiting
  EXPECT_EQ(readToEnd(client), "");
}

TEST(WebsocketUpgrade, FailedAnswerWriteClosesTheConnection) {
  asio::io_context io;
  auto [server, client] = loopbackPair(io);
  // Closing the sending side makes the answer's write fail at once with a broken pipe, without
  // depending on what the client does.
  server.shutdown(tcp::socket::shutdown_send);
  FakeRequest request = handshake();
  FakeResponse response;
  response.raw = rawOf(std::move(server));

  web::Upgrade result = run(io, web::upgrade(request, response));
  EXPECT_FALSE(result.feed);
  EXPECT_EQ(result.reason, "write: Broken pipe");
  EXPECT_FALSE(response.status);
  result.feed.reset();
  EXPECT_EQ(readToEnd(client), "");
}

// ---- frames ----

TEST(WebsocketFrame, HeaderEncoding) {
  using web::ws::Opcode;
  struct Case {
    std::uint64_t length;
    bool fin;
    Opcode opcode;
    std::vector<unsigned char> bytes;
  };
  // The rows sit on both sides of each length limit: up to 125 in the second byte, 126 to 65535
  // behind 0x7E in two bytes, and from 65536 behind 0x7F in eight. The last row uses eight
  // different bytes, so a wrong byte order cannot go unnoticed.
  const Case cases[] = {
      {0, true, Opcode::text, {0x81, 0x00}},
      {125, true, Opcode::text, {0x81, 0x7D}},
      {126, true, Opcode::text, {0x81, 0x7E, 0x00, 0x7E}},
      {1024, false, Opcode::text, {0x01, 0x7E, 0x04, 0x00}},
      {1, true, Opcode::continuation, {0x80, 0x01}},
      {65535, false, Opcode::continuation, {0x00, 0x7E, 0xFF, 0xFF}},
      {65536, true, Opcode::text, {0x81, 0x7F, 0, 0, 0, 0, 0, 0x01, 0, 0}},
      {0x0102030405060708, true, Opcode::text, {0x81, 0x7F, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    web::ws::FrameHeader header;
    const std::size_t n = web::ws::encodeFrameHeader(header, c.fin, c.opcode, c.length);
    // Only the first n bytes of the fixed-size header buffer belong to the frame.
    EXPECT_EQ(std::vector<unsigned char>(header.begin(), header.begin() + n), c.bytes);
  }
}

// The i / 251 term shifts the letters every 251 bytes, so the text does not simply repeat every
// 26. Byte 0 is 'a' and byte 1024 is 'w', so swapped or lost frames show up in the joined payload.
std::string patterned(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Gives the payload sizes of a long message: 63 full frames and 1023 make 63 * 1024 + 1023 = 65535
// bytes. Without `last`, the message is an exact multiple of 1024.
std::vector<std::size_t> frameSizes(std::size_t fullFrames, std::optional<std::size_t> last) {
  std::vector<std::size_t> sizes(fullFrames, 1024);
  if (last) sizes.push_back(*last);
  return sizes;
}

TEST(WebsocketFrame, MessagesOverLoopback) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> frames;
  };
  // Messages are cut into payloads of at most 1024 bytes. An exact multiple gets no empty frame at
  // the end, yet an empty message still needs one empty frame.
  const Case cases[] = {
      {0, {0}},
      {1, {1}},
      {125, {125}},
      {126, {126}},
      {1024, {1024}},
      {1025, {1024, 1}},
      {2048, {1024, 1024}},
      {65535, frameSizes(63, 1023)},
      {65536, frameSizes(64, std::nullopt)},
  };
  asio::io_context io;
  auto [server, client] = loopbackPair(io);
  auto feedRef = std::make_shared<web::Feed>(rawOf(std::move(server)));
  web::Feed& feed = *feedRef;
  // One connection for all rows: each message must start where the last ended.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string payload = patterned(c.size);
    const auto frames = sendAndReceive(io, feed, client, payload);
    // Must stop the test on a mismatch, since the loop indexes c.frames by the received count.
    ASSERT_EQ(frames.size(), c.frames.size());
    std::string joined;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      const Frame& f = frames[i];
      const bool last = i + 1 == frames.size();
      EXPECT_EQ((f.first & 0x80) != 0, last) << "FIN";
      EXPECT_EQ(f.first & 0x70, 0) << "RSV";
      // Only the first frame carries the text opcode; the rest are continuations with opcode 0.
      EXPECT_EQ(f.first & 0x0F, i == 0 ? 0x1 : 0x0) << "opcode";
      EXPECT_EQ(f.second & 0x80, 0) << "mask";
      EXPECT_EQ(f.payload.size(), c.frames[i]);
      // No payload here exceeds 1024 bytes, so the eight-byte length form does not occur, not even
      // for the 65536-byte message.
      EXPECT_EQ(f.headerSize, f.payload.size() <= 125 ? 2u : 4u);
      joined += f.payload;
    }
    EXPECT_EQ(joined, payload);
  }
}

// ---- failures ----

TEST(WebsocketFeed, ClientLeavingEndsTheFeedAndLaterOffersFindItEnded) {
  asio::io_context io;
  auto [server, client] = loopbackPair(io);
  auto feed = std::make_shared<web::Feed>(rawOf(std::move(server)));
  // The client closes before the feed runs, so the feed's read finds end of stream. run() reports
  // that as its error.
  client.close();
  const base::Error ended = run(io, feed->run());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended.text(), "read: End of file");
  EXPECT_TRUE(feed->ended());
  // The distinct answer lets a sender tell a dead feed from one that is merely full.
  EXPECT_EQ(feed->offer(web::frameText("x\n")), web::Feed::Offer::ended);
}

TEST(WebsocketFeed, OneMessageWaitsBehindTheOneBeingWritten) {
  asio::io_context io;
  auto [server, client] = loopbackPair(io);
  auto feed = std::make_shared<web::Feed>(rawOf(std::move(server)));
  // Long messages go out a frame per turn of the event loop: the first is
  // still being written while the second waits and a third finds it full.
  const auto message = web::frameText(patterned(5000));
  // The flush starts the first message and frees the waiting place for the second. The context has
  // not run in between, so the first is still unfinished when the third offer is refused.
  EXPECT_EQ(feed->offer(message), web::Feed::Offer::taken);
  feed->flush();
  EXPECT_EQ(feed->offer(message), web::Feed::Offer::taken);
  EXPECT_EQ(feed->offer(message), web::Feed::Offer::full);
  auto received = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::size_t> {
        std::size_t messages = 0;
        // Reads exactly two messages; the refused one was not kept, so a third read would wait
        // forever.
        for (int i = 0; i < 2; ++i) {
          const auto frames = co_await readMessage(client);
          std::string joined;
          for (const auto& f : frames) joined += f.payload;
          if (joined == patterned(5000)) ++messages;
        }
        co_return messages;
      },
      asio::use_future);
  io.restart();
  io.run();
  EXPECT_EQ(received.get(), 2u);
}

TEST(WebsocketFeed, SentMessagesArriveWholeAndInOrderWhenTheSocketTakesThemInParts) {
  asio::io_context io;
  auto [server, client] = loopbackPair(io);
  // A small send buffer and a client that does not read yet: the socket
  // soon takes a message only in part, or not at all, and the feed goes on
  // writing it from the event loop while the next one waits.
  server.set_option(asio::socket_base::send_buffer_size(4096));
  client.set_option(asio::socket_base::receive_buffer_size(4096));
  auto feed = std::make_shared<web::Feed>(rawOf(std::move(server)));
  // The number in front makes each message unique, so a lost or reordered one is noticed. Message
  // 0 has 2 + 1000 + 1 = 1003 bytes and fits in one frame.
  auto text = [](int i) { return std::to_string(i) + ":" + patterned(1000) + "\n"; };
  int taken = 0;
  // Neither the context nor the client runs during this loop, so nothing drains the socket and the
  // feed must fill up. The cap stops the loop if it never does.
  while (taken < 10000) {
    const web::Feed::Offer result = feed->send(web::frameText(text(taken)));
    // The refused message is not counted, so taken is exactly the number the client has to
    // receive.
    if (result == web::Feed::Offer::full) break;
    ASSERT_EQ(result, web::Feed::Offer::taken);
    ++taken;
  }
  ASSERT_LT(taken, 10000) << "the socket never stopped taking";
  // With fewer than two messages there would be no order to check.
  ASSERT_GE(taken, 2);
  auto received = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        int inOrder = 0;
        for (int i = 0; i < taken; ++i) {
          const auto frames = co_await readMessage(client);
          std::string joined;
          for (const auto& f : frames) joined += f.payload;
          if (joined == text(i)) ++inOrder;
        }
        co_return inOrder;
      },
      asio::use_future);
  // No restart is needed, as this context has not run before.
  io.run();
  EXPECT_EQ(received.get(), taken);
  EXPECT_FALSE(feed->ended());
}

TEST(WebsocketFeed, DestructionClosesTheConnection) {
  asio::io_context io;
  auto [server, client] = loopbackPair(io);
  auto feed = std::make_shared<web::Feed>(rawOf(std::move(server)));
  // This is the only reference, so the reset destroys the feed, and the client must then read end
  // of stream.
  feed.reset();
  EXPECT_EQ(readToEnd(client), "");
}

}  // namespace
