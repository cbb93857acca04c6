#pragma once

// The HTTP room: the server (listener, I/O threads, each connection's
// request cycle), the request and response that handlers see, body reading,
// path cleaning, route-table mechanics and content sniffing. It includes no
// other room of web/; the other rooms build on it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "web/http/limits.hpp"
#include "web/http/message.hpp"

namespace web {

// Listens on the address given to listen() and serves every connection on a
// coroutine of its own. Tests serve in-process with it on a port of their
// own choosing (":0" picks a free one). Slow clients are cut by `limits`;
// when descriptors run short, connections waiting on their clients are
// closed to make room.
class Server {
 public:
  explicit Server(Handler handler, const Limits& limits = {});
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

  // What the graceful stop found.
  struct StopReport {
    std::size_t inFlight = 0;   // requests being served when it began
    std::size_t cutShort = 0;   // of those, still unfinished when the grace ran out
    std::size_t feeds = 0;      // feeds open when the requests were done
    std::size_t feedsLeft = 0;  // feeds that had not ended 4 s after `last`
  };
  // Stops accepting and closes idle connections at once, lets requests in
  // flight finish for up to `grace` (no next request is read on their
  // connections), then calls `last` (the place to close the feeds), waits up
  // to 4 s for the feeds to end, and makes run() return. Safe from any
  // thread; a second call does nothing.
  void stopGracefully(std::chrono::milliseconds grace, std::function<void()> last);
  // Valid once run() has returned after stopGracefully().
  StopReport stopReport() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listens on `address` (":3000": the port on every local address) and serves
// every connection on a coroutine of its own, with `threads` I/O threads.
// Returns the bind or listen failure ("listen tcp :3000: bind: address
// already in use"), or the accept failure that ended serving.
base::Error listenAndServe(std::string_view address, Handler handler, unsigned threads,
                           const Limits& limits = {});

}  // namespace web
