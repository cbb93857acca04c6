#pragma once

// The HTTP room: the server (listener, I/O threads, each connection's
// request cycle), the request and response that handlers see, body reading,
// path cleaning, route-table mechanics and content sniffing. It includes no
// other room of web/; the other rooms build on it.

#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "web/http/message.hpp"

namespace web {

// Listens on the address given to listen() and serves every connection on a
// coroutine of its own. Tests serve in-process with it on a port of their
// own choosing (":0" picks a free one).
class Server {
 public:
  explicit Server(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `address` (":3000", "127.0.0.1:0", "[::1]:8080").
  // Returns the failure in the form "listen tcp ADDRESS: OPERATION: REASON".
  base::Error listen(std::string_view address);
  // The port listened on; 0 before a successful listen().
  unsigned short port() const;
  // Serves on `threads` threads, the caller's among them, until stop() or a
  // fatal accept failure, which it returns.
  base::Error run(unsigned threads);
  // Makes run() return. Safe from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listens on `address` (":3000": the port on every local address) and serves
// every connection on a coroutine of its own, with `threads` I/O threads.
// Returns the bind or listen failure ("listen tcp :3000: bind: address
// already in use"), or the accept failure that ended serving.
base::Error listenAndServe(std::string_view address, Handler handler, unsigned threads);

}  // namespace web
