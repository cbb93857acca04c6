#pragma once

// The server under test as a child process in a working directory of its own.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"

namespace e2e {

struct ServerOptions {
  // The working directory; empty: a fresh temporary one, removed with the Server.
  std::string dir{};
  // Changes to the test's environment for the server: a value sets the
  // variable, std::nullopt removes it. The proxy variables (HTTP_PROXY,
  // http_proxy, HTTPS_PROXY, https_proxy, NO_PROXY, no_proxy) are removed
  // unless set here, so forwarding never depends on the developer's setup.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  std::string program = YM_BINARY;
  std::vector<std::string> args{};
  // The port that waitReady waits on: the one the arguments' --listen names.
  std::uint16_t port = kPort;
  // start() refuses to run the server while its port already accepts
  // connections (another run's server), unless the test occupies it on purpose.
  bool portBusyOnPurpose = false;
  // Standard output and error both go to one pipe that nobody reads, as to
  // a stalled log reader, instead of the log files.
  bool outputUnread = false;
};

// Started by start(), ended (SIGKILL to its whole process group) at the
// latest by the destructor. Standard output and error go to the files
// "stdout.log" and "stderr.log" in the working directory. When the test has
// failed, the destructor prints the tail of both to the test's log.
class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Server& start();
  // Waits until 127.0.0.1 accepts a connection on the server's port (3000
  // unless the options name another); false when the process ended first or
  // the timeout passed.
  bool waitReady(Duration timeout = kTimeout);
  // The exit status (128 + signal when ended by one), or nullopt when the
  // process is still running when the timeout passes.
  std::optional<int> waitExit(Duration timeout = kTimeout);
  // Watches a process expected to end on its own until it has (or the
  // timeout passed); true when its port accepted a connection meanwhile.
  bool listenedBeforeExit(Duration timeout = kTimeout);
  bool running();
  void kill();

  pid_t pid() const { return pid_; }
  // The process's peak resident size (VmHWM) in KiB.
  long peakRssKiB() const;
  const std::string& dir() const { return dir_; }
  // An entry of the working directory.
  std::string path(std::string_view name) const { return joinPath(dir_, name); }

  std::string stdoutText() const;
  std::string stderrText() const;
  enum class Output { Stdout, Stderr, Either };
  // Waits until the output holds the text; false when the timeout passed.
  bool waitForOutput(std::string_view needle, Duration timeout = kTimeout,
                     Output which = Output::Either);

 private:
  bool reap(bool block);

  ServerOptions options_;
  std::optional<TempDir> owned_;
  std::string dir_;
  pid_t pid_ = -1;
  int unread_ = -1;  // the reading end of outputUnread's pipe, held open
  std::optional<int> exit_;
};

// Starts the server once port 3000 is free (waiting at most two minutes, for
// runs outside one ctest invocation that share the port) and makes sure the
// listener that answers is this server's own.
void startExclusively(Server& server);

// The server's open descriptors other than its database handles (the store's
// connection pool grows with concurrent statements and keeps them).
std::size_t descriptors(const Server& server);

}  // namespace e2e
