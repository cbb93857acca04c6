#pragma once

// A blocking HTTP/1.1 client for the server under test.

#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "wire.hpp"

namespace e2e {

struct Response {
  std::string version;
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  Framing framing = Framing::None;  // how the body was delimited
  Headers trailers;                 // of a chunked body

  // The first value of a header, "" when absent.
  std::string header(std::string_view name) const { return headers.get(name).value_or(""); }
};

// One connection to 127.0.0.1 (the server's port unless told otherwise),
// kept open across requests. Each request adds a Host header unless one is
// given, and a Content-Length for a non-empty body or a POST, PUT or PATCH
// unless a Content-Length or Transfer-Encoding is given.
class Http {
 public:
  explicit Http(std::uint16_t port = kPort, Duration timeout = kTimeout);

  Response request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                   std::string_view body = {});
  // The body goes in chunked coding, one chunk per piece.
  Response requestChunked(std::string_view method, std::string_view target,
                          const HeaderList& headers, const std::vector<std::string>& pieces);

  // Sends bytes as they are (malformed or pipelined requests).
  void sendRaw(std::string_view bytes);
  // Sends bytes until the server answers or closes first (oversized
  // requests); the count sent.
  std::size_t sendRawUntilAnswered(std::string_view bytes) {
    return stream_.socket().sendUntilAnswered(bytes, timeout_);
  }
  // The next response on the connection; `toHead` for the answer to a HEAD.
  Response readResponse(bool toHead = false);
  // Waits until the server closes the connection; false when it stays open.
  bool waitClosed(Duration timeout = kTimeout);

  Stream& stream() { return stream_; }

 private:
  std::string head(std::string_view method, std::string_view target, const HeaderList& headers,
                   bool addLength, std::size_t length, bool addChunked) const;

  std::uint16_t port_;
  Duration timeout_;
  Stream stream_;
};

// One request on a fresh connection to the server.
Response fetch(std::string_view method, std::string_view target, const HeaderList& headers = {},
               std::string_view body = {});
Response get(std::string_view target, const HeaderList& headers = {});
Response post(std::string_view target, std::string_view body, const HeaderList& headers = {});
Response put(std::string_view target, std::string_view body, const HeaderList& headers = {});

}  // namespace e2e
