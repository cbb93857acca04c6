#pragma once

// Loopback TCP sockets and the HTTP/1.1 message framing that the client,
// the WebSocket handshake and the tiny service share.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common.hpp"

namespace e2e {

// A connected TCP socket (move-only, closed on destruction).
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { close(); }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;

  // Connects to 127.0.0.1:port; throws Failure when refused or not done in time.
  static Socket connect(std::uint16_t port = kPort, Duration timeout = kTimeout);

  // Sends every byte; throws Failure on error (a reset, a closed peer) or timeout.
  void sendAll(std::string_view bytes, Duration timeout = kTimeout);
  // Sends until every byte is out or the peer has something to read back
  // (an early answer) or has closed; the count of bytes sent.
  std::size_t sendUntilAnswered(std::string_view bytes, Duration timeout = kTimeout);
  void shutdownWrite();
  void close();
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// True when something accepts connections on 127.0.0.1:port right now.
bool portAccepts(std::uint16_t port, Duration timeout = 200ms);

// A listening socket on 127.0.0.1 (port 0: a free port the system picks).
class Listener {
 public:
  explicit Listener(std::uint16_t port = 0);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // The next connection, or a closed Socket when none came in time.
  Socket accept(Duration timeout = kTimeout);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A socket with a receive buffer. Every read waits at most until its
// deadline and throws Failure when the deadline passes or the peer ends the
// stream before the wanted bytes arrived.
class Stream {
 public:
  Stream() = default;
  explicit Stream(Socket socket) : socket_(std::move(socket)) {}

  Socket& socket() { return socket_; }
  // Bytes received and not yet taken.
  std::string& buffer() { return buffer_; }
  bool ended() const { return ended_; }
  // The stream ended by a reset rather than an orderly close.
  bool wasReset() const { return reset_; }

  enum class Fill { Data, Ended, Timeout };
  // Receives what is there (waiting for at least one byte) into the buffer.
  Fill fill(const Deadline& deadline);

  // Takes everything up to and including the delimiter.
  std::string readUntil(std::string_view delimiter, const Deadline& deadline);
  std::string readExactly(std::size_t count, const Deadline& deadline);
  // Takes everything up to the end of the stream.
  std::string readToEnd(const Deadline& deadline);
  // Waits for the end of the stream, keeping what arrives meanwhile; false
  // when the deadline passed first.
  bool waitEnd(const Deadline& deadline);

 private:
  Socket socket_;
  std::string buffer_;
  bool ended_ = false;
  bool reset_ = false;
};

// A parsed message head: the start line split in three, and the header lines.
struct Head {
  std::string first, second, third;  // method, target, version / version, status, reason
  Headers headers;
};
// Parses a head as received (up to and including the empty line).
Head parseHead(std::string_view text);

enum class Framing { None, Length, Chunked, Close };

// Reads a body framed by chunked coding (Transfer-Encoding) or Content-Length,
// or up to the end of the stream when `untilClose` and neither is given.
// Chunk extensions are dropped, trailer lines go to `trailers`.
std::string readBody(Stream& stream, const Headers& headers, bool untilClose,
                     const Deadline& deadline, Framing* framing = nullptr,
                     Headers* trailers = nullptr);

// One chunk of chunked coding ("" for empty data, which would end the body).
std::string chunk(std::string_view data);
// The body as one chunk and the last chunk.
std::string chunked(std::string_view body);
// The standard reason phrase of a status ("" when unknown).
std::string_view reasonPhrase(int status);

}  // namespace e2e
