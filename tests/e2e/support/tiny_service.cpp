/*
 * A small HTTP server inside the test process that records requests and answers them through a
 * handler. One thread accepts connections and gives each its own thread, which runs serve() until
 * the connection closes. The mutex guards the recorded requests, the open descriptors and the
 * thread list. The handler runs outside that lock, so with several connections it may be called
 * concurrently and must guard its own state.
 */
#include "tiny_service.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

namespace e2e {

namespace {

// An idle keep-alive connection is closed after this long.
constexpr Duration kIdle = 120s;

// The CRC-32 that gzip trailers use, computed bytewise. The table is built once, on first use, and
// that is thread-safe even when several connections get here together. Empty data gives 0.
std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Lowest byte first: 0x1234 with 2 bytes is written as 34 12.
void putLe(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Looks through comma-separated lists in all headers of that name, ignoring case and surrounding
// spaces: "keep-alive, Close" contains "close".
bool hasToken(const Headers& headers, std::string_view name, std::string_view token) {
  for (const auto& value : headers.all(name)) {
    std::string_view list(value);
    while (!list.empty()) {
      auto comma = list.find(',');
      auto item = list.substr(0, comma);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (equalsIgnoreCase(item, token)) return true;
      // Needed to end the loop: npos + 1 wraps to 0, so nothing would be removed from the list.
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

ServiceReply echo(const ServiceRequest& r) {
  ServiceReply reply;
  reply.body = r.method + " " + r.target + "\n" + r.body;
  return reply;
}

}  // namespace

// Produces a valid gzip stream without compressing, by wrapping the data in stored blocks. A
// block's length field has 16 bits, so 70000 bytes become blocks of 65535 and 4465.
std::string gzip(std::string_view data) {
  // Checksum and length describe the whole input, so they are taken before the loop consumes
  // `data`.
  const auto crc = crc32(data);
  const auto total = static_cast<std::uint32_t>(data.size());
  // The explicit length keeps the zero bytes, at which the literal would otherwise end.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  // The body runs at least once, so empty data still gets the final block that the format
  // requires.
  do {
    auto size = std::min<std::size_t>(data.size(), 0xFFFF);
    bool last = size == data.size();
    // Each block starts with the last-block flag, followed by its length and the complement of
    // that length.
    out += static_cast<char>(last ? 1 : 0);  // stored block
    putLe(out, static_cast<std::uint32_t>(size), 2);
    putLe(out, static_cast<std::uint32_t>(~size & 0xFFFF), 2);
    out.append(data.substr(0, size));
    data.remove_prefix(size);
    if (last) break;
  } while (true);
  putLe(out, crc, 4);
  putLe(out, total, 4);
  return out;
}

ServiceReply ServiceReply::redirect(int status, std::string location) {
  ServiceReply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

TinyService::TinyService() : TinyService(echo) {}

TinyService::TinyService(Handler handler) : handler_(std::move(handler)) {
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The acceptor is joined first, so no connection can be added afterwards. shutdown() then wakes
// threads blocked on their sockets. They are joined outside the lock, because serve() takes the
// mutex on its way out.
TinyService::~TinyService() {
  stopping_ = true;
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string TinyService::addr() const { return "127.0.0.1:" + std::to_string(port()); }

std::vector<ServiceRequest> TinyService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Requests are recorded before the handler runs, so the count may be reached before the reply has
// been sent.
bool TinyService::waitForRequests(std::size_t count, Duration timeout) const {
  for (Deadline deadline(timeout); !deadline.passed(); std::this_thread::sleep_for(5ms)) {
    if (requests().size() >= count) return true;
  }
  return requests().size() >= count;
}

void TinyService::acceptLoop() {
  while (!stopping_) {
    // The short timeout lets the loop notice stopping_ even when nobody connects.
    Socket s = listener_.accept(50ms);
    if (!s.isOpen()) continue;
    ++connections_;
    // Held until the thread is stored, so even a connection that ends at once cannot remove its
    // descriptor before it has been added.
    std::lock_guard lock(mutex_);
    open_.push_back(s.fd());
    threads_.emplace_back([this, sock = std::move(s)]() mutable { serve(std::move(sock)); });
  }
}

void TinyService::serve(Socket socket) {
  // Remembered before the socket is moved away, to find the entry in open_ at the end.
  int fd = socket.fd();
  Stream stream(std::move(socket));
  try {
    while (!stopping_) {
      // Renewed for each request; it covers both the idle wait and the reading of the head and
      // body.
      Deadline deadline(kIdle);
      ServiceRequest r;
      r.head = stream.readUntil("\r\n\r\n", deadline);
      auto head = parseHead(r.head);
      r.method = head.first;
      r.target = head.second;
      r.version = head.third;
      r.headers = std::move(head.headers);
      // Such a client may hold back its body until it gets this interim answer, so it must go out
      // before readBody().
      if (hasToken(r.headers, "Expect", "100-continue")) {
        stream.socket().sendAll("HTTP/1.1 100 Continue\r\n\r\n");
      }
      Framing framing = Framing::None;
      r.body = readBody(stream, r.headers, false, deadline, &framing);
      r.chunked = framing == Framing::Chunked;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
      }

      ServiceReply reply;
      try {
        reply = handler_(r);
      } catch (const std::exception& e) {
        // An exception from the handler becomes a 500 with its message as the body, and the
        // connection can go on.
        reply = ServiceReply{.status = 500, .body = e.what()};
      }
      // HTTP/1.0 closes by default and stays open only on request; later versions work the other
      // way round.
      bool close = reply.close || hasToken(r.headers, "Connection", "close") ||
                   (r.version == "HTTP/1.0" && !hasToken(r.headers, "Connection", "keep-alive"));
      std::string body = reply.gzip ? gzip(reply.body) : reply.body;
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                        std::string(reasonPhrase(reply.status)) + "\r\n";
      bool hasLength = false;
      for (const auto& [n, v] : reply.headers) {
        // A length set by the handler is sent unchanged, even if it does not match the body.
        hasLength = hasLength || equalsIgnoreCase(n, "Content-Length");
        out += n + ": " + v + "\r\n";
      }
      if (reply.gzip) out += "Content-Encoding: gzip\r\n";
      if (reply.chunked) {
        out += "Transfer-Encoding: chunked\r\n";
      } else if (!hasLength) {
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      }
      if (close) out += "Connection: close\r\n";
      out += "\r\n";
      // A HEAD answer keeps the headers, including the length of the body it leaves out.
      if (r.method != "HEAD") out += reply.chunked ? chunked(body) : body;
      stream.socket().sendAll(out);
      if (close) break;
    }
  } catch (const Failure&) {
    // The peer went away, sent something malformed, or stayed idle too long.
  }
  // Removal and close happen under one lock, so the destructor cannot shut down a descriptor
  // number that has been closed and reused.
  std::lock_guard lock(mutex_);
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  stream.socket().close();
}

}  // namespace e2e
