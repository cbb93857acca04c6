#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "base/time.hpp"

namespace base {

namespace {

void writeAll(int fd, std::mutex& lock, std::string_view entry) {
  std::lock_guard<std::mutex> guard(lock);
  const char* p = entry.data();
  std::size_t left = entry.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::mutex outLock;
std::mutex errLock;

}  // namespace

void writeOut(std::string_view entry) { writeAll(STDOUT_FILENO, outLock, entry); }

void writeErr(std::string_view entry) { writeAll(STDERR_FILENO, errLock, entry); }

void logLine(std::string_view text) {
  std::string entry = formatLogPrefix(now());
  entry.reserve(entry.size() + text.size() + 1);
  entry.append(text);
  if (text.empty() || text.back() != '\n') entry.push_back('\n');
  writeErr(entry);
}

}  // namespace base
