/*
 * Carries out the server side of the WebSocket handshake and encodes the headers of outgoing
 * frames. upgrade() drives the handshake: checkHandshake() judges the request, and a refusal goes
 * out through refuse() as an ordinary HTTP response. Otherwise the connection is taken over from
 * the response, the 101 answer is written to the raw socket, and a new Feed becomes the
 * connection's owner. A failure on the way yields an Upgrade with no feed and a reason.
 */
#include "web/websocket/websocket.hpp"
#include "base/ascii.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <boost/url/parse.hpp>
#include <utility>

#include "web/http/taken_connection.hpp"
#include "web/websocket/detail.hpp"

namespace web {

namespace asio = boost::asio;

namespace ws {

namespace {

// RFC 7230 tchar.
bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

std::string_view skipSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

}  // namespace

// Walks a comma-separated list and gives up at the first malformed element. In 'keep-alive,
// Upgrade' the second token matches 'upgrade'. 'websocket/13' does not match 'websocket', since a
// token must be followed by a comma or the line's end, and an empty element, as in ', upgrade',
// ends the search.
bool lineHasToken(std::string_view line, std::string_view token) {
  std::string_view s = line;
  for (;;) {
    s = skipSpace(s);
    std::size_t n = 0;
    while (n < s.size() && isTokenChar(static_cast<unsigned char>(s[n]))) ++n;
    if (n == 0) return false;
    const std::string_view t = s.substr(0, n);
    s = skipSpace(s.substr(n));
    if (!s.empty() && s.front() != ',') return false;
    if (base::equalsIgnoreCase(t, token)) return true;
    if (s.empty()) return false;
    s.remove_prefix(1);
  }
}

// A header may come on several lines; one line with the token is enough.
bool headerHasToken(const Request& request, std::string_view name, std::string_view token) {
  for (std::string_view line : request.headerValues(name)) {
    if (lineHasToken(line, token)) return true;
  }
  return false;
}

bool sameOriginCheck(const Request& request) {
  // Browsers send an Origin with a WebSocket handshake; other clients need not, and are let
  // through here.
  if (!request.hasHeader("Origin")) return true;
  const auto url = boost::urls::parse_uri_reference(request.header("Origin"));
  if (!url) return false;
  // The port counts as written: an Origin with host and port a:81 matches Host A:81 but not Host
  // A.
  const auto hostPort = url->encoded_host_and_port();
  return base::equalsIgnoreCase(std::string_view(hostPort.data(), hostPort.size()),
                                request.header("Host"));
}

std::string acceptValue(std::string_view key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input;
  input.reserve(key.size() + guid.size());
  input.append(key).append(guid);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  // 4 * ceil(20 / 3) characters and the terminating NUL.
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
  // EVP_EncodeBlock returns the length without the NUL: 28 characters for the 20-byte digest.
  const int n = EVP_EncodeBlock(encoded.data(), digest.data(), SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
}

// The mask bit stays clear, as a server's frames are not masked. The length takes its shortest
// form: 125 fits the second byte, 1024 becomes 126, 4, 0 (a 4-byte header), and 65536 needs 127
// and 8 more bytes, high byte first. frameText() counts on the 4-byte header for its full frames.
std::size_t encodeFrameHeader(FrameHeader& out, bool fin, Opcode opcode, std::uint64_t length) {
  out[0] = static_cast<unsigned char>((fin ? 0x80 : 0x00) | static_cast<unsigned char>(opcode));
  if (length <= 125) {
    out[1] = static_cast<unsigned char>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(length >> 8);
    out[3] = static_cast<unsigned char>(length);
    return 4;
  }
  out[1] = 127;
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
  }
  return 10;
}

}  // namespace ws

namespace {

base::Error writeFailure(const boost::system::error_code& ec) {
  return base::Error("write: " + ec.message());
}

void closeQuietly(TakenConnection& raw) {
  boost::system::error_code ignored;
  raw.socket.close(ignored);
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 405:
      return "Method Not Allowed";
    default:
      return "Internal Server Error";
  }
}

// Why a request cannot be upgraded: its status and text; status 0 when it can.
struct Refusal {
  int status = 0;
  // A view, so the text must outlive the Refusal: checkHandshake() gives literals, upgrade() a
  // string it keeps while refuse() runs.
  std::string_view reason;
};

constexpr std::string_view kNoUpgradeToken =
    "websocket: the client is not using the websocket protocol: "
    "'upgrade' token not found in 'Connection' header";
constexpr std::string_view kNoWebsocketToken =
    "websocket: the client is not using the websocket protocol: "
    "'websocket' token not found in 'Upgrade' header";
constexpr std::string_view kNotGet =
    "websocket: the client is not using the websocket protocol: request method is not GET";

// The client gets only the status phrase as body; the detailed reason goes back to the caller,
// copied into a string.
asio::awaitable<Upgrade> refuse(Response& response, const Refusal& refusal) {
  const int status = refusal.status;
  Headers& headers = response.headers();
  headers.set("Sec-Websocket-Version", "13");
  headers.set("Content-Type", "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  response.setStatus(status);
  std::string body(reasonPhrase(status));
  body += '\n';
  // A failed write leaves the caller nothing to do beyond the refusal itself.
  (void)co_await response.write(body);
  co_return Upgrade{nullptr, std::string(refusal.reason)};
}

}  // namespace

// The order settles which refusal is reported when several apply: a POST without the 'upgrade'
// token gets 400, not 405.
Refusal checkHandshake(const Request& request) {
  if (!ws::headerHasToken(request, "Connection", "upgrade")) {
    return {400, kNoUpgradeToken};
  }
  if (!ws::headerHasToken(request, "Upgrade", "websocket")) {
    return {400, kNoWebsocketToken};
  }
  if (request.method() != "GET") {
    return {405, kNotGet};
  }
  if (!ws::headerHasToken(request, "Sec-Websocket-Version", "13")) {
    return {400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  }
  if (!ws::sameOriginCheck(request)) {
    return {403, "websocket: request origin not allowed by sameOriginCheck"};
  }
  if (request.header("Sec-Websocket-Key").empty()) {
    return {400,
            "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank"};
  }
  return {};
}

asio::awaitable<Upgrade> upgrade(Request& request, Response& response) {
  const Refusal refusal = checkHandshake(request);
  if (refusal.status != 0) co_return co_await refuse(response, refusal);
  const std::string_view key = request.header("Sec-Websocket-Key");
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      ws::acceptValue(key) + "\r\n\r\n";

  auto [raw, error] = response.takeOver();
  // Neither a connection nor an error would leave raw null for the code below, so that case
  // becomes an error too.
  if (!raw && !error) {
    error = base::Error("websocket: response does not allow taking over the connection");
  }
  if (error) {
    const std::string reason = error.text();
    const Refusal failed{500, reason};
    co_return co_await refuse(response, failed);
  }
  // Bytes past the request head are frames sent before the handshake ended.
  if (!raw->buffered.empty()) {
    // Feed reads from the socket alone and would miss these bytes, so the connection is dropped.
    // It has already been taken over, so no HTTP refusal is sent.
    closeQuietly(*raw);
    co_return Upgrade{nullptr, "websocket: client sent data before handshake is complete"};
  }
  auto [ec, written] = co_await asio::async_write(raw->socket, asio::buffer(answer),
                                                  asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (ec) {
    closeQuietly(*raw);
    co_return Upgrade{nullptr, writeFailure(ec).text()};
  }
  // The feed must be held by a shared_ptr, since its callbacks and run() call shared_from_this().
  co_return Upgrade{std::make_shared<Feed>(std::move(raw)), {}};
}

}  // namespace web
