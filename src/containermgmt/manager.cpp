#include "containermgmt/manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "metrics/metrics.hpp"

extern char** environ;

namespace containermgmt {
namespace {

constexpr const char* kTool = "docker";

// Takes the tool's standard output a line at a time (the last one even
// without its line break), as it comes: the output is never held whole, so
// that a tool printing without end cannot fill the server's memory.
using LineSink = std::function<void(std::string_view line)>;

// Of a line longer than this, only its start is told.
constexpr std::size_t kLongestLine = 1 << 20;

struct Run {
  base::Error error;
  bool started = false;  // the tool's process was made
};

std::string errnoText(int code) {
  char buf[256];
  return strerror_r(code, buf, sizeof buf);  // the GNU form returns the text
}

// strsignal may use a static buffer: keep callers apart.
std::string signalText(int sig) {
  static std::mutex guard;
  std::string text;
  {
    std::lock_guard lock(guard);
    const char* s = strsignal(sig);
    text = s != nullptr ? s : "signal " + std::to_string(sig);
  }
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The first executable regular file named `file` in the PATH entries; an
// empty entry stands for the working directory.
bool lookPath(std::string_view file, std::string& found) {
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "";
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += file;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
      found = std::move(candidate);
      return true;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
    if (dirs.empty()) dirs = ".";  // a trailing ":" is an empty entry too
  }
  return false;
}

// Reads both pipes, keeping what comes on `out` and dropping the rest, so
// that neither can fill up and stall the tool, until each reaches its end
// or the tool has exited and what it wrote is read: a process it left
// behind may hold the pipes open for as long as it lives.
void drain(int outFd, int errFd, pid_t pid, const LineSink& sink) {
  char buf[16384];
  std::string line;       // the line under way
  bool overlong = false;  // its start is told already; the rest is dropped
  auto take = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, end);
      if (!overlong) {
        line.append(piece.substr(0, kLongestLine - line.size()));
        if (line.size() == kLongestLine && end == std::string_view::npos) {
          sink(line);
          overlong = true;
        }
      }
      if (end == std::string_view::npos) return;
      if (!overlong) sink(line);
      line.clear();
      overlong = false;
      bytes.remove_prefix(end + 1);
    }
  };
  // Without pidfds (before Linux 5.3) the pipes' ends alone end the run.
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {exited, POLLIN, 0}};
  auto keep = [&](int i, ssize_t n) {
    if (i == 0) take(std::string_view(buf, static_cast<std::size_t>(n)));
  };
  auto done = [&](int i) {
    ::close(fds[i].fd);
    fds[i].fd = -1;
  };
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        keep(i, n);
      } else if (n == 0 || errno != EINTR) {
        done(i);
      }
    }
  }
  // The tool has exited: all it wrote is in the pipes, at most a pipe's
  // capacity each; what comes after is the other process's.
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0) continue;
    ::fcntl(fds[i].fd, F_SETFL, O_NONBLOCK);
    for (long left = ::fcntl(fds[i].fd, F_GETPIPE_SZ); left > 0;) {
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      keep(i, n);
      left -= n;
    }
    done(i);
  }
  if (exited >= 0) ::close(exited);
  if (!line.empty() && !overlong) sink(line);
}

Run spawnTool(const std::vector<std::string>& args, const LineSink& sink) {
  Run run;
  std::string path;
  if (!lookPath(kTool, path)) {
    run.error =
        base::Error(std::string("exec: \"") + kTool + "\": executable file not found in $PATH");
    return run;
  }
  auto startFailure = [&path](int code) {
    return base::Error("fork/exec " + path + ": " + errnoText(code));
  };
  // An argument ends at its first NUL: the tool would be given another one.
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) {
      run.error = startFailure(EINVAL);
      return run;
    }
  }

  // Close-on-exec everywhere: only the dup2 copies reach this child, and no
  // other child started meanwhile inherits our ends.
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    run.error = startFailure(errno);
    return run;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    run.error = startFailure(errno);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return run;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // The server's sockets are not close-on-exec: the tool gets nothing but its
  // standard streams, so one that lingers cannot keep connections open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The offload pool's threads block every signal, and the server may ignore
  // some: the tool starts with a clean mask and default dispositions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(kTool));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    run.error = startFailure(rc);
    return run;
  }

  run.started = true;
  drain(outPipe[0], errPipe[0], pid, sink);

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    run.error = base::Error("wait: " + errnoText(errno));
  } else if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) {
      run.error = base::Error("exit status " + std::to_string(WEXITSTATUS(status)));
    }
  } else if (WIFSIGNALED(status)) {
    run.error = base::Error("signal: " + signalText(WTERMSIG(status)));
  }
  return run;
}

Run runTool(
    const std::vector<std::string>& args, const LineSink& sink = [](std::string_view) {}) {
  Run run = spawnTool(args, sink);
  using metrics::DockerRun;
  metrics::dockerRan(!run.started ? DockerRun::NotStarted
                     : run.error  ? DockerRun::Failed
                                  : DockerRun::Ok);
  return run;
}

}  // namespace

std::pair<bool, base::Error> IsExist(const std::string& name) {
  // One line per container: image, a space, names. A line without a space
  // has no second field and never matches.
  bool found = false;
  Run run = runTool({"container", "ls", "--format", "{{.Image}} {{.Names}}", "-a"},
                    [&](std::string_view line) {
                      const std::size_t space = line.find(' ');
                      if (space != std::string_view::npos && line.substr(0, space) == name) {
                        found = true;
                      }
                    });
  if (run.error) {
    base::logLine(run.error.text());
    return {false, run.error};
  }
  return {found, {}};
}

base::Error CreateContainer(const std::string& name) {
  auto [exists, error] = IsExist(name);
  if (error) return error;
  if (exists) return {};
  base::writeOut("[container run -d " + base::loggable(name) + "]\n");
  return runTool({"container", "run", "-d", name}).error;
}

}  // namespace containermgmt
