/*
 * Runs a child process with its three standard streams on pipes and collects what it prints. run()
 * resolves the program, forks, then feeds input and drains both outputs in one poll loop, so
 * neither side can block the other on a full pipe. Only after the pipes are finished does it reap
 * the child and translate the wait status with exitCode().
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace e2e {

namespace {

// Setting the descriptor to -1 makes a second call harmless and lets poll() skip the entry.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// A child ended by SIGKILL (9) gives 137. A status that is neither an exit nor a signal death
// gives -1.
int exitCode(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

std::optional<std::string> findProgram(std::string_view name) {
  // A name with a slash is not checked here; if it cannot be executed, the child of run() exits
  // with 127.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    auto dir = dirs.substr(0, colon);
    // An empty entry means the current directory: "/a::/b" tries /a, then ".", then /b.
    auto candidate = joinPath(dir.empty() ? "." : dir, name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

RunResult run(const std::vector<std::string>& argv, std::string_view input, Duration timeout) {
  if (argv.empty()) throw Failure("run: no program");
  // A child that exits before reading its input must not end the test.
  static const bool sigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)sigpipeIgnored;
  auto program = findProgram(argv[0]);
  if (!program) throw Failure("run: " + argv[0] + " not found on PATH");
  // Built before the fork, so the child has nothing left to allocate. The pointers refer to the
  // strings in argv, which outlive the exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec matters for the child's copies: if it kept the writing end of its own input, it
  // would never see end of file there. The dup2() copies on 0 to 2 do not inherit the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw Failure(std::string("pipe: ") + std::strerror(errno));
  }
  pid_t pid = ::fork();
  if (pid < 0) throw Failure(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(program->c_str(), args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);

  RunResult result;
  Deadline deadline(timeout);
  int inFd = in[1];
  if (input.empty()) closeFd(inFd);
  int outFd = out[0], errFd = err[0];
  while ((outFd >= 0 || errFd >= 0) && !deadline.passed()) {
    pollfd p[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (::poll(p, 3, deadline.pollMs()) < 0 && errno != EINTR) break;
    // This also fires when the child has closed its input. The write then fails, the rest of the
    // input is dropped and the run goes on. The descriptor is non-blocking, so a large input goes
    // out in parts between reads.
    if (p[2].revents != 0) {
      auto n = ::write(inFd, input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN) input = {};
      if (input.empty()) closeFd(inFd);
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up sets revents as well, so reading continues until read() returns 0. Closed
      // entries have revents 0 and are skipped.
      if (p[i].revents == 0) continue;
      char buf[8192];
      auto n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        closeFd(i == 0 ? outFd : errFd);
      }
    }
  }
  // An output still open means the time ran out or poll() failed. A descendant of the child that
  // keeps a pipe open counts as late too.
  bool late = outFd >= 0 || errFd >= 0;
  closeFd(inFd);
  closeFd(outFd);
  closeFd(errFd);
  if (late) ::kill(pid, SIGKILL);
  int status = 0;
  // The pipes are closed, so the child is gone or going; bounded anyway.
  for (Deadline reap(timeout); ::waitpid(pid, &status, WNOHANG) == 0;) {
    // A child may close its outputs and keep running. This deadline starts anew, so a run can take
    // up to about twice the timeout.
    if (reap.passed()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      late = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Thrown only after the child has been reaped, so no zombie stays behind; the output collected
  // so far is discarded.
  if (late) throw Failure("run: " + argv[0] + " did not finish in time");
  result.status = exitCode(status);
  return result;
}

}  // namespace e2e
