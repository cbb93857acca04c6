// The WebSocket upgrade checks, driven with an in-memory request and
// response. The input is lines: the first is the method, each further
// "Name: value" line a header field. The first byte picks what taking the
// connection over gives: a connected socket (0), one with bytes already
// read past the head (1), a failure (2), nothing at all (3), or a socket
// whose peer has gone (4), by its value modulo 5.
//
// Properties: the outcome is the one the checks' order and rules give
// (Connection, Upgrade, method, version, origin, key, take-over); a
// refusal's reason is one of the table's texts and its status the one that
// goes with it (400, 403, 405 or 500), answered with the version field,
// plain text, nosniff and the reason phrase; a success writes exactly the
// 101 answer with the key's accept value to the socket, and the feed then
// sends a text frame.

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fakes.hpp"
#include "web/http/taken_connection.hpp"
#include "web/websocket/websocket.hpp"

namespace {

namespace asio = boost::asio;
using web::testing::FakeRequest;
using web::testing::FakeResponse;

constexpr std::string_view kNotWebsocket =
    "websocket: the client is not using the websocket protocol: ";

struct Refusal {
  int status;
  std::string reason;
};

const std::vector<Refusal>& table() {
  static const std::vector<Refusal> t = {
      {400, std::string(kNotWebsocket) + "'upgrade' token not found in 'Connection' header"},
      {400, std::string(kNotWebsocket) + "'websocket' token not found in 'Upgrade' header"},
      {405, std::string(kNotWebsocket) + "request method is not GET"},
      {400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
      {403, "websocket: request origin not allowed by sameOriginCheck"},
      {400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank"},
  };
  return t;
}
constexpr std::string_view kTakeOverFailure = "the connection cannot be taken over here";
constexpr std::string_view kNoTakeOver =
    "websocket: response does not allow taking over the connection";
constexpr std::string_view kEarlyData = "websocket: client sent data before handshake is complete";

[[noreturn]] void fail(const std::string& what, std::string_view input) {
  std::fprintf(stderr, "upgrade_fuzz: %s\n  input: \"%.*s\"\n", what.c_str(),
               static_cast<int>(input.size()), input.data());
  std::abort();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The token rule, written out on its own: the line is a comma-separated
// list of tokens with optional white space; the first element that is not
// a bare token ends the search in that line.
bool lineHas(std::string_view line, std::string_view token) {
  std::size_t i = 0;
  const auto tchar = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t from = i;
    while (i < line.size() && tchar(line[i])) ++i;
    if (i == from) return false;
    const std::string_view t = line.substr(from, i - from);
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && line[i] != ',') return false;
    if (web::testing::equalsIgnoreCase(t, token)) return true;
    if (i == line.size()) return false;
    ++i;
  }
}

bool has(const FakeRequest& r, std::string_view name, std::string_view token) {
  for (std::string_view v : r.headerValues(name)) {
    if (lineHas(v, token)) return true;
  }
  return false;
}

std::string acceptFor(std::string_view key) {
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The upgrade, and one message on the feed it gives. A named coroutine:
// g++ 12 gives two lambdas of one function the same symbol when one is a
// coroutine, and the target is to build with the production compiler too.
asio::awaitable<void> upgradeAndSend(FakeRequest& request, FakeResponse& response,
                                     web::Upgrade& result, std::string_view input) {
  result = co_await web::upgrade(request, response);
  if (result.feed) {
    if (result.feed->offer(web::frameText("{\"a\":1}\n")) != web::Feed::Offer::taken) {
      fail("a fresh feed refused a message", input);
    }
    result.feed->flush();
    if (result.feed->ended()) fail("send on a fresh feed failed", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size == 0) return 0;
  const unsigned mode = data[0] % 5u;
  std::string_view rest = input.substr(1);
  std::vector<std::string_view> lines;
  while (!rest.empty() && lines.size() < 32) {
    const std::size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const std::string method = lines.empty() ? "GET" : std::string(trim(lines[0]));
  FakeRequest::Fields fields;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    // As the server's parser gives them: white space around the value gone.
    fields.emplace_back(std::string(lines[i].substr(0, colon)),
                        std::string(trim(lines[i].substr(colon + 1))));
  }
  FakeRequest request(method, "/noti", fields);
  FakeResponse response;

  asio::io_context io;
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  int peer = pair[1];
  bool tookOver = false;
  response.onTakeOver = [&]() -> std::pair<std::unique_ptr<web::TakenConnection>, base::Error> {
    tookOver = true;
    if (mode == 2) return {nullptr, base::Error(std::string(kTakeOverFailure))};
    if (mode == 3) return {nullptr, base::Error()};
    asio::ip::tcp::socket socket(io);
    socket.assign(asio::ip::tcp::v4(), pair[0]);
    pair[0] = -1;
    if (mode == 4) {
      ::close(peer);
      peer = -1;
    }
    return {std::unique_ptr<web::TakenConnection>(
                new web::TakenConnection{std::move(socket), mode == 1 ? "x" : ""}),
            base::Error()};
  };

  web::Upgrade result;
  std::string frame;
  bool finished = false;
  asio::co_spawn(io, upgradeAndSend(request, response, result, input), [&](std::exception_ptr e) {
    if (e) fail("the upgrade threw", input);
    finished = true;
  });
  io.run();
  if (!finished) fail("the upgrade did not finish", input);

  // What the checks' order gives.
  const std::string key(request.header("Sec-Websocket-Key"));
  int step = -1;  // index into table(), or 6 past the origin check
  if (!has(request, "Connection", "upgrade")) {
    step = 0;
  } else if (!has(request, "Upgrade", "websocket")) {
    step = 1;
  } else if (method != "GET") {
    step = 2;
  } else if (!has(request, "Sec-Websocket-Version", "13")) {
    step = 3;
  }
  if (step < 0 && result.reason == table()[4].reason) {
    if (!request.hasHeader("Origin")) fail("origin refused without an Origin", input);
    // "http://name" or "http://name:port" for a plain host name is the same origin.
    const std::string_view host = request.header("Host");
    const std::size_t colon = host.find(':');
    const std::string_view name = host.substr(0, colon);
    const std::string_view port = colon == std::string_view::npos ? "" : host.substr(colon + 1);
    const bool plain = !name.empty() &&
                       name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") ==
                           std::string_view::npos &&
                       (colon == std::string_view::npos ||
                        port.find_first_not_of("0123456789") == std::string_view::npos);
    if (plain && request.header("Origin") == "http://" + std::string(host)) {
      fail("origin naming the host refused", input);
    }
    step = 4;
  } else if (step < 0 && key.empty()) {
    step = 5;
  }

  if (step >= 0) {
    const Refusal& want = table()[static_cast<std::size_t>(step)];
    if (result.feed || result.reason != want.reason) {
      fail("refusal \"" + result.reason + "\" where \"" + want.reason + "\" was due", input);
    }
    if (response.status != want.status)
      fail("refusal status " + std::to_string(response.status), input);
  } else if (!tookOver) {
    fail("accepted without taking the connection over: \"" + result.reason + "\"", input);
  } else if (mode == 2 || mode == 3) {
    const std::string_view want = mode == 2 ? kTakeOverFailure : kNoTakeOver;
    if (result.feed || result.reason != want) fail("take-over failure not reported", input);
    if (response.status != 500) fail("take-over failure status", input);
  } else if (mode == 1) {
    if (result.feed || result.reason != kEarlyData) fail("early data not refused", input);
    if (response.status != 0) fail("early data refusal answered over HTTP", input);
  } else if (mode == 4) {
    if (result.feed || !result.reason.starts_with("write: ")) {
      fail("write failure reported as \"" + result.reason + "\"", input);
    }
  } else {
    if (!result.feed || !result.reason.empty())
      fail("upgrade refused: \"" + result.reason + "\"", input);
    if (response.status != 0 || !response.body.empty()) fail("success answered over HTTP", input);
    const std::string wire = readAll(peer);
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        acceptFor(key) + "\r\n\r\n";
    const std::string message = "{\"a\":1}\n";
    const std::string frameBytes =
        std::string("\x81") + static_cast<char>(message.size()) + message;
    if (wire != answer + frameBytes) fail("the 101 answer and first frame differ", input);
  }
  if (response.status != 0 && response.status != 101) {
    if (response.sent("Sec-Websocket-Version") != "13" ||
        response.sent("Content-Type") != "text/plain; charset=utf-8" ||
        response.sent("X-Content-Type-Options") != "nosniff") {
      fail("refusal without its fields", input);
    }
    const char* phrase = response.status == 400   ? "Bad Request\n"
                         : response.status == 403 ? "Forbidden\n"
                         : response.status == 405 ? "Method Not Allowed\n"
                                                  : "Internal Server Error\n";
    if (response.body != phrase) fail("refusal body \"" + response.body + "\"", input);
  }
  result.feed.reset();
  if (pair[0] >= 0) ::close(pair[0]);
  if (peer >= 0) ::close(peer);
  return 0;
}
