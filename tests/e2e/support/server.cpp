/*
 * Launches the server in its own process group and working directory, watches it by polling, and
 * ends it. start() sets pid_ and clears exit_; reap() is the one place that fills exit_, and
 * running(), the wait methods and kill() all go through it. Output is read back from the log files
 * in dir_, so it stays available after the process has ended. startExclusively() adds retries
 * around start() and uses /proc to check that the listener belongs to this process.
 */
#include "server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "process.hpp"
#include "wire.hpp"

extern char** environ;

namespace e2e {

namespace {

constexpr const char* kProxyVariables[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY",   "no_proxy"};

// The last `size` bytes, marked as cut: "abcdef" with size 4 becomes "...cdef", while a text of 4
// bytes or fewer is returned whole.
std::string tail(const std::string& text, std::size_t size) {
  return text.size() <= size ? text : "..." + text.substr(text.size() - size);
}

// A missing log reads as empty, which is the normal case before start() or when outputUnread sends
// the output to a pipe.
std::string readIfThere(const std::string& path) {
  try {
    return readFile(path);
  } catch (const Failure&) {
    return {};
  }
}

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {
  if (options_.dir.empty()) {
    owned_.emplace();
    dir_ = owned_->path();
  } else {
    dir_ = options_.dir;
  }
}

// The process is killed first, so the logs no longer grow while they are printed. A temporary
// directory still exists here, since owned_ is destroyed only after this body.
Server::~Server() {
  kill();
  if (unread_ >= 0) ::close(unread_);
  if (::testing::Test::HasFailure()) {
    std::cerr << "---- server stdout (" << dir_ << ") ----\n"
              << tail(stdoutText(), 4000) << "\n---- server stderr ----\n"
              << tail(stderrText(), 4000) << "\n----\n";
  }
}

Server& Server::start() {
  // Only reap() sets exit_, so a server that ended by itself can be started again only after
  // running(), a wait method or kill() has noticed its end.
  if (pid_ > 0 && !exit_) throw Failure("server already running");
  if (options_.program == YM_BINARY && !options_.portBusyOnPurpose && portAccepts(options_.port)) {
    throw Failure("port " + std::to_string(options_.port) +
                  " is already in use by another process; is a server left over?");
  }

  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls are allowed (the test may run threads).
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // An entry without "=" is dropped. If a name occurs twice, the later value wins.
    if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = entry.substr(eq + 1);
  }
  // Removed before the options are applied, so a test can still set a proxy variable on purpose.
  for (const char* name : kProxyVariables) env.erase(name);
  for (const auto& [name, value] : options_.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers stay valid only as long as envText is not changed any more; the same goes for
  // argText below.
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{options_.program};
  argText.insert(argText.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string outPath = path("stdout.log"), errPath = path("stderr.log");
  // Taken before the fork so that the child can tell whether its parent has died. The death signal
  // is tied to the thread that calls start(), so that thread has to outlive the server.
  pid_t parent = ::getpid();
  int pipeEnds[2] = {-1, -1};
  if (options_.outputUnread) {
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
      throw Failure(std::string("pipe: ") + std::strerror(errno));
    // On a restart the previous pipe's reading end is replaced. The new one is kept open without
    // being read, so the server's writes fill the pipe and then block, instead of failing for lack
    // of a reader.
    if (unread_ >= 0) ::close(unread_);
    unread_ = pipeEnds[0];
  }

  exit_.reset();
  pid_ = ::fork();
  if (pid_ < 0) throw Failure(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // Gone with the test process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl() took effect, no death signal would ever arrive; a changed
    // parent id reveals that case.
    if (::getppid() != parent) ::_exit(127);
    // The signal mask and ignored signals survive exec, and run() ignores SIGPIPE in the test
    // process, so both are put back to their defaults for the server.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int in = ::open("/dev/null", O_RDONLY);
    int out = pipeEnds[1] >= 0
                  ? pipeEnds[1]
                  : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    int err = pipeEnds[1] >= 0
                  ? pipeEnds[1]
                  : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    // The logs are opened before chdir(), so a relative dir_ is not applied twice. A relative
    // program path, in contrast, is resolved by execve() from the new directory.
    if (in < 0 || out < 0 || err < 0 || ::chdir(dir_.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve() fails. Descriptor 2 already leads to the server's error output,
    // so the message shows up in stderrText().
    static const char kExecFailed[] = "e2e: exec of the server failed\n";
    [[maybe_unused]] auto n = ::write(2, kExecFailed, sizeof kExecFailed - 1);
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);  // also here, so kill() can rely on it at once
  // The parent gives up its writing end, leaving the server's side as the holder of it.
  if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
  return *this;
}

// Returns true when there is nothing left to wait for: never started, already reaped, reaped now,
// or waitpid() failed. In the last case exit_ stays unset. With `block` false it returns at once.
bool Server::reap(bool block) {
  if (pid_ <= 0) return true;
  if (exit_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r == pid_) {
    exit_ = exitCode(status);
    ::kill(-pid_, SIGKILL);  // whatever it left behind in its group
    return true;
  }
  return r < 0;
}

bool Server::listenedBeforeExit(Duration timeout) {
  bool listened = false;
  for (Deadline deadline(timeout); running() && !deadline.passed();) {
    // Once a connection has been accepted, the port is not probed again; the loop then only waits
    // for the exit.
    listened = listened || portAccepts(options_.port, 20ms);
    std::this_thread::sleep_for(2ms);
  }
  return listened;
}

bool Server::running() { return pid_ > 0 && !reap(false); }

bool Server::waitReady(Duration timeout) {
  for (Deadline deadline(timeout); !deadline.passed();) {
    if (!running()) return false;
    // Asked again after the connection, because another process may have answered while this one
    // was already exiting.
    if (portAccepts(options_.port, 100ms)) return running();
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::optional<int> Server::waitExit(Duration timeout) {
  // The process is checked before the deadline, so an exit is reported even if the time has just
  // run out.
  for (Deadline deadline(timeout); running();) {
    if (deadline.passed()) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return exit_;
}

void Server::kill() {
  // After reaping, the process id may belong to someone else, so it must not be signalled again.
  if (pid_ <= 0 || exit_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  reap(true);
}

std::string Server::stdoutText() const { return readIfThere(joinPath(dir_, "stdout.log")); }

std::string Server::stderrText() const { return readIfThere(joinPath(dir_, "stderr.log")); }

bool Server::waitForOutput(std::string_view needle, Duration timeout, Output which) {
  auto found = [&] {
    return (which != Output::Stderr && stdoutText().find(needle) != std::string::npos) ||
           (which != Output::Stdout && stderrText().find(needle) != std::string::npos);
  };
  for (Deadline deadline(timeout); !deadline.passed();) {
    if (found()) return true;
    // The server may have written the text between the first look and its exit, so the output is
    // searched once more.
    if (!running()) return found();
    std::this_thread::sleep_for(10ms);
  }
  return found();
}

namespace {

// Inodes of the sockets listening on port 3000.
std::set<std::string> listenerInodes() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // The kernel prints these fields in hexadecimal: 0A is the listening state and 0BB8 is port
      // 3000.
      if (state == "0A" && local.ends_with(":0BB8")) inodes.insert(inode);
    }
  }
  return inodes;
}

bool listensOnPort(pid_t pid) {
  const auto inodes = listenerInodes();
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    // Cuts the inode out of the link text: "socket:[12345]" has 14 characters, so 5 characters
    // from position 8 give "12345".
    if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Other suites use the port too: wait (bounded) until it is free, and make
// sure the listener that answers is this server's own.
std::size_t descriptors(const Server& server) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd", ec)) {
    // Matching by prefix also leaves out files named after the database, such as "dump.db-wal". If
    // the descriptor directory cannot be opened, the count is 0.
    const auto target = std::filesystem::read_symlink(fd.path(), ec).filename().string();
    if (!target.starts_with("dump.db")) ++count;
  }
  return count;
}

void startExclusively(Server& server) {
  for (Deadline deadline(120s);;) {
    while (portAccepts(kPort) && !deadline.passed()) std::this_thread::sleep_for(100ms);
    try {
      server.start();
      // An open port alone is not enough, since another process may have bound it first. In that
      // case this server is killed below and the loop tries again.
      if (server.waitReady(10s) && listensOnPort(server.pid())) return;
    } catch (const Failure&) {
      // Taken again between the check and the start.
    }
    server.kill();
    // Checked after the attempt, so at least one start is made even if the port was busy the whole
    // time.
    if (deadline.passed()) throw Failure("port 3000 stayed busy");
  }
}

long Server::peakRssKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol() skips the blanks after the colon and stops before the unit. A process that has ended
    // has no such line, which leads to the Failure below.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  throw Failure("no VmHWM for the server");
}

}  // namespace e2e
