#pragma once

// A small HTTP/1.1 service on 127.0.0.1 for the server to forward to. It
// serves each connection on a thread of its own, keeps connections alive,
// and records every request it receives.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common.hpp"
#include "wire.hpp"

namespace e2e {

struct ServiceRequest {
  std::string method, target, version;
  Headers headers;
  std::string body;      // de-chunked
  bool chunked = false;  // the body came in chunked coding
  std::string head;      // the request line and header block as received

  std::string header(std::string_view name) const { return headers.get(name).value_or(""); }
};

struct ServiceReply {
  int status = 200;
  HeaderList headers{};
  std::string body{};
  bool gzip = false;     // send the body gzip-compressed, with Content-Encoding
  bool chunked = false;  // send the body in chunked coding, not with Content-Length
  bool close = false;    // close the connection after this reply

  static ServiceReply redirect(int status, std::string location);
};

// The body as a gzip stream (uncompressed deflate blocks: any inflater reads it).
std::string gzip(std::string_view data);

class TinyService {
 public:
  // Called on the connection's thread, so possibly on several at once.
  using Handler = std::function<ServiceReply(const ServiceRequest&)>;

  // Without a handler every request is answered 200 with the body
  // "<method> <target>\n" followed by the request's body.
  TinyService();
  explicit TinyService(Handler handler);
  ~TinyService();
  TinyService(const TinyService&) = delete;
  TinyService& operator=(const TinyService&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  // "127.0.0.1:<port>", as a service address is recorded.
  std::string addr() const;

  std::size_t connections() const { return connections_.load(); }
  std::vector<ServiceRequest> requests() const;
  bool waitForRequests(std::size_t count, Duration timeout = kTimeout) const;

 private:
  void acceptLoop();
  void serve(Socket socket);

  Handler handler_;
  Listener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<ServiceRequest> requests_;
  std::vector<int> open_;  // descriptors of live connections, to end them on stop
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace e2e
