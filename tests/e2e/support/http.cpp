/*
 * Each Http object holds one connection, opened in its constructor, and turns calls into raw
 * request bytes and parsed responses. request() and requestChunked() both build their header block
 * with head(), append the body and send everything in one go before reading one response.
 * readResponse() reads from the shared stream, so responses must be taken in the order the
 * requests were sent. The free functions at the end wrap a single request in a temporary
 * connection.
 */
#include "http.hpp"

namespace e2e {

namespace {

bool has(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return true;
  }
  return false;
}

}  // namespace

Http::Http(std::uint16_t port, Duration timeout)
    : port_(port), timeout_(timeout), stream_(Socket::connect(port, timeout)) {}

std::string Http::head(std::string_view method, std::string_view target, const HeaderList& headers,
                       bool addLength, std::size_t length, bool addChunked) const {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!has(headers, "Host")) out += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  for (const auto& [n, v] : headers) out.append(n).append(": ").append(v).append("\r\n");
  // Framing given by the caller wins, even when it contradicts the body, so tests can send
  // deliberately inconsistent requests.
  bool framed = has(headers, "Content-Length") || has(headers, "Transfer-Encoding");
  if (addChunked && !framed) out += "Transfer-Encoding: chunked\r\n";
  if (addLength && !framed) out += "Content-Length: " + std::to_string(length) + "\r\n";
  out += "\r\n";
  return out;
}

Response Http::request(std::string_view method, std::string_view target, const HeaderList& headers,
                       std::string_view body) {
  // An empty POST, PUT or PATCH still announces "Content-Length: 0", while an empty GET carries no
  // length at all.
  bool addLength = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  std::string bytes = head(method, target, headers, addLength, body.size(), false);
  bytes.append(body);
  sendRaw(bytes);
  return readResponse(method == "HEAD");
}

Response Http::requestChunked(std::string_view method, std::string_view target,
                              const HeaderList& headers, const std::vector<std::string>& pieces) {
  std::string bytes = head(method, target, headers, false, 0, true);
  // The pieces are chunk-encoded even when the caller's own framing header kept head() from adding
  // Transfer-Encoding.
  for (const auto& piece : pieces) bytes += chunk(piece);
  bytes += "0\r\n\r\n";
  sendRaw(bytes);
  return readResponse(method == "HEAD");
}

void Http::sendRaw(std::string_view bytes) { stream_.socket().sendAll(bytes, timeout_); }

Response Http::readResponse(bool toHead) {
  // One deadline covers the whole answer, including interim responses and the body; it does not
  // restart on each pass of the loop.
  Deadline deadline(timeout_);
  for (;;) {
    auto head = parseHead(stream_.readUntil("\r\n\r\n", deadline));
    Response r;
    r.version = head.first;
    try {
      r.status = std::stoi(head.second);
    } catch (const std::exception&) {
      throw Failure("malformed status line: " + head.first + " " + head.second);
    }
    r.reason = head.third;
    r.headers = std::move(head.headers);
    // Interim responses such as 100 are dropped and the next head is read. 101 is final, because
    // the connection leaves HTTP after it.
    if (r.status >= 100 && r.status < 200 && r.status != 101) continue;
    // These answers have no body even if their headers state a length, so trying to read one would
    // wait for bytes that never come. Their framing stays None.
    bool bodiless = toHead || r.status == 101 || r.status == 204 || r.status == 304;
    if (!bodiless) {
      r.body = readBody(stream_, r.headers, true, deadline, &r.framing, &r.trailers);
    }
    return r;
  }
}

bool Http::waitClosed(Duration timeout) { return stream_.waitEnd(Deadline(timeout)); }

Response fetch(std::string_view method, std::string_view target, const HeaderList& headers,
               std::string_view body) {
  return Http().request(method, target, headers, body);
}

Response get(std::string_view target, const HeaderList& headers) {
  return fetch("GET", target, headers);
}

Response post(std::string_view target, std::string_view body, const HeaderList& headers) {
  return fetch("POST", target, headers, body);
}

Response put(std::string_view target, std::string_view body, const HeaderList& headers) {
  return fetch("PUT", target, headers, body);
}

}  // namespace e2e
