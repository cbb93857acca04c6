#pragma once

// The server behind listenAndServe, for tests that serve in-process on a
// port of their own choosing (":0" picks a free one). Private to the web
// module and its tests.

#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "web/http.hpp"

namespace web {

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

}  // namespace web
