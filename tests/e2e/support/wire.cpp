/*
 * Moves bytes over non-blocking loopback sockets and reads and writes HTTP/1.1 framing on top of
 * them. Calls that wait try the socket first or poll it, for no longer than their deadline has
 * left. Stream collects what arrives in one buffer, and its readers take bytes from the front, so
 * whatever lies beyond one message stays for the next. A message is read by taking its head with
 * readUntil(), splitting it with parseHead() and passing the headers to readBody() with the same
 * stream.
 */
#include "wire.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace e2e {

namespace {

// Reads errno, so it must run before any other call that could change it.
std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Matches whole list items without regard to case: "gzip, Chunked" contains "chunked", while
// "xchunked" does not.
bool isTokenIn(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket Socket::connect(std::uint16_t port, Duration timeout) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.isOpen()) throw Failure(errnoText("socket"));
  int one = 1;
  ::setsockopt(s.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto addr = loopback(port);
  if (::connect(s.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A non-blocking connect normally reports EINPROGRESS and finishes later. The socket turns
    // writable on success and on failure alike, so SO_ERROR has to be read to tell them apart.
    if (errno != EINPROGRESS) throw Failure(errnoText("connect to 127.0.0.1"));
    pollfd p{s.fd_, POLLOUT, 0};
    if (::poll(&p, 1, Deadline(timeout).pollMs()) != 1) {
      throw Failure("connect to 127.0.0.1:" + std::to_string(port) + ": timed out");
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      throw Failure("connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(err));
    }
  }
  return s;
}

void Socket::sendAll(std::string_view bytes, Duration timeout) {
  Deadline deadline(timeout);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, and so a Failure, where
    // SIGPIPE would end the process. One call may take only part of the bytes; the loop sends the
    // rest.
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, deadline.pollMs()) == 0) throw Failure("send: timed out");
      continue;
    }
    throw Failure(errnoText("send"));
  }
}

// Does not throw when sending stops early: a count below bytes.size() means an answer, a close, an
// error or the deadline came first. The count covers what the kernel accepted, which the peer may
// not have read yet.
std::size_t Socket::sendUntilAnswered(std::string_view bytes, Duration timeout) {
  Deadline deadline(timeout);
  std::size_t sent = 0;
  while (sent < bytes.size() && !deadline.passed()) {
    pollfd p{fd_, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, deadline.pollMs()) <= 0) continue;
    // Looked at before each send, so an early answer stops the upload even while the socket could
    // take more. The answer itself is left unread.
    if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) break;
    auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
  }
  return sent;
}

// Ends only the sending side: the peer sees the end of the stream, and its answer can still be
// read.
void Socket::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Socket::close() {
  // The descriptor is set to -1 as it is closed, so a second close() or the destructor cannot
  // close a number the system has since given to another file.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool portAccepts(std::uint16_t port, Duration timeout) {
  try {
    // The temporary socket closes at once, so the server sees a connection that opens and ends
    // without a byte. Refusal and timeout both give false.
    Socket::connect(port, timeout);
    return true;
  } catch (const Failure&) {
    return false;
  }
}

Listener::Listener(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) throw Failure(errnoText("socket"));
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto addr = loopback(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 128) != 0) {
    // The text is taken before close() can overwrite errno. The descriptor is closed by hand
    // because a constructor that throws gets no destructor call.
    auto text = errnoText("bind/listen 127.0.0.1");
    ::close(fd_);
    throw Failure(text);
  }
  // With port 0 the system chose the port at bind, and only getsockname can tell which.
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

Listener::~Listener() { ::close(fd_); }

Socket Listener::accept(Duration timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, Deadline(timeout).pollMs()) != 1) return Socket();
  // Linux does not pass the listener's non-blocking flag on, so it is set here; Stream::fill()
  // relies on it to keep its deadlines. A failed accept4 gives -1, which is a closed Socket, the
  // same result as a timeout.
  Socket s(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (s.isOpen()) {
    int one = 1;
    ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return s;
}

// Returns after one successful recv, so callers loop until they have enough. Data already waiting
// is returned even when the deadline has passed. Ended is remembered and repeated, yet the buffer
// may still hold bytes to take; after Timeout the stream can be used again.
Stream::Fill Stream::fill(const Deadline& deadline) {
  if (ended_) return Fill::Ended;
  char piece[16384];
  for (;;) {
    auto n = ::recv(socket_.fd(), piece, sizeof piece, 0);
    if (n > 0) {
      buffer_.append(piece, static_cast<std::size_t>(n));
      return Fill::Data;
    }
    if (n == 0) {
      ended_ = true;
      return Fill::Ended;
    }
    if (errno == EINTR) continue;
    // An error other than "nothing there yet" ends the stream for good and is marked as a reset.
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ended_ = true;
      reset_ = true;
      return Fill::Ended;
    }
    pollfd p{socket_.fd(), POLLIN, 0};
    if (::poll(&p, 1, deadline.pollMs()) == 0) return Fill::Timeout;
  }
}

std::string Stream::readUntil(std::string_view delimiter, const Deadline& deadline) {
  std::size_t searched = 0;
  for (;;) {
    auto at = buffer_.find(delimiter, searched);
    if (at != std::string::npos) {
      auto taken = buffer_.substr(0, at + delimiter.size());
      buffer_.erase(0, at + delimiter.size());
      return taken;
    }
    // Resumes the search far enough back to catch a delimiter split between two receives. With 10
    // bytes buffered and a delimiter of 4, it starts at 7, because the last 3 bytes may be its
    // beginning.
    searched = buffer_.size() >= delimiter.size() ? buffer_.size() - delimiter.size() + 1 : 0;
    switch (fill(deadline)) {
      case Fill::Data:
        break;
      case Fill::Ended:
        throw Failure("connection ended before the expected data arrived");
      case Fill::Timeout:
        throw Failure("timed out waiting for data");
    }
  }
}

std::string Stream::readExactly(std::size_t count, const Deadline& deadline) {
  // Nothing is taken until all the bytes are there, so a Failure leaves the buffer whole. A count
  // of 0 returns at once without touching the socket.
  while (buffer_.size() < count) {
    switch (fill(deadline)) {
      case Fill::Data:
        break;
      case Fill::Ended:
        throw Failure("connection ended before the expected data arrived");
      case Fill::Timeout:
        throw Failure("timed out waiting for data");
    }
  }
  auto taken = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return taken;
}

std::string Stream::readToEnd(const Deadline& deadline) {
  if (!waitEnd(deadline)) throw Failure("timed out waiting for the end of the stream");
  return std::exchange(buffer_, {});
}

bool Stream::waitEnd(const Deadline& deadline) {
  for (;;) {
    switch (fill(deadline)) {
      case Fill::Data:
        break;
      case Fill::Ended:
        return true;
      case Fill::Timeout:
        return false;
    }
  }
}

Head parseHead(std::string_view text) {
  Head head;
  auto lineEnd = text.find("\r\n");
  auto start = text.substr(0, lineEnd);
  // Only the first two spaces split the line: "HTTP/1.1 404 Not Found" gives "HTTP/1.1", "404" and
  // "Not Found". With a single space, sp2 is npos and the second part runs to the end of the line.
  auto sp1 = start.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : start.find(' ', sp1 + 1);
  head.first = std::string(start.substr(0, sp1));
  if (sp1 != std::string_view::npos)
    head.second = std::string(start.substr(sp1 + 1, sp2 - sp1 - 1));
  if (sp2 != std::string_view::npos) head.third = std::string(start.substr(sp2 + 1));
  text.remove_prefix(lineEnd == std::string_view::npos ? text.size() : lineEnd + 2);
  while (!text.empty()) {
    auto end = text.find("\r\n");
    auto line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
    if (line.empty()) break;
    auto colon = line.find(':');
    // A line without a colon is skipped, not reported.
    if (colon == std::string_view::npos) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    head.headers.add(std::string(line.substr(0, colon)), std::string(value));
  }
  return head;
}

std::string readBody(Stream& stream, const Headers& headers, bool untilClose,
                     const Deadline& deadline, Framing* framing, Headers* trailers) {
  auto set = [&](Framing f) {
    if (framing != nullptr) *framing = f;
  };
  // Looked at before Content-Length, so chunked coding wins when a message carries both.
  for (const auto& te : headers.all("Transfer-Encoding")) {
    if (!isTokenIn(te, "chunked")) continue;
    set(Framing::Chunked);
    std::string body;
    for (;;) {
      auto line = stream.readUntil("\r\n", deadline);
      std::size_t size = 0;
      try {
        // The size is hexadecimal and ends at an extension or the CR: "1a;x=y" is 26 bytes.
        size = std::stoul(line.substr(0, line.find_first_of(";\r")), nullptr, 16);
      } catch (const std::exception&) {
        throw Failure("malformed chunk size line: " + line);
      }
      if (size == 0) break;
      body += stream.readExactly(size, deadline);
      if (stream.readExactly(2, deadline) != "\r\n") throw Failure("chunk not ended by CR LF");
    }
    // Reads on through the empty line even when nobody wants the trailers, so that a kept-alive
    // stream stands at the start of the next message.
    for (;;) {
      auto line = stream.readUntil("\r\n", deadline);
      if (line == "\r\n") break;
      if (trailers != nullptr) {
        // parseHead() expects a start line, so a dummy one goes in front of each trailer line.
        auto parsed = parseHead("x x x\r\n" + line);
        for (const auto& [n, v] : parsed.headers.lines()) trailers->add(n, v);
      }
    }
    return body;
  }
  if (auto length = headers.get("Content-Length")) {
    set(Framing::Length);
    std::size_t size = 0;
    try {
      size = std::stoul(*length);
    } catch (const std::exception&) {
      throw Failure("malformed Content-Length: " + *length);
    }
    return stream.readExactly(size, deadline);
  }
  if (untilClose) {
    set(Framing::Close);
    return stream.readToEnd(deadline);
  }
  set(Framing::None);
  return {};
}

std::string chunk(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  if (data.empty()) return out;
  // The lowest digit comes first and each next one goes in front: 26 gives "a", then "1a".
  for (auto n = data.size(); n > 0; n /= 16) out.insert(out.begin(), kHex[n % 16]);
  out.append("\r\n").append(data).append("\r\n");
  return out;
}

// An empty body adds no chunk of its own and leaves just the last one; "abc" becomes 3, abc and 0
// on their lines, then the empty line.
std::string chunked(std::string_view body) { return chunk(body) + "0\r\n\r\n"; }

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

}  // namespace e2e
