#include "base/log.hpp"

#include <unistd.h>
#include <climits>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/time.hpp"

namespace base {

namespace {

// Writes from `p` until done or the descriptor fails.
void writeFrom(int fd, const char* p, std::size_t left) {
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

// An entry of at most PIPE_BUF bytes is one write(2) that the system keeps
// whole (a pipe by its own rule, a file or terminal by its write lock), so
// such entries go out side by side under the shared lock. A longer entry, or
// what a short write left, is written under the exclusive one, which keeps
// everything else out from between its pieces.
void writeAll(int fd, std::shared_mutex& lock, std::string_view entry) {
  const char* p = entry.data();
  std::size_t left = entry.size();
  if (left <= PIPE_BUF) {
    std::shared_lock<std::shared_mutex> guard(lock);
    const ssize_t n = ::write(fd, p, left);
    if (n == static_cast<ssize_t>(left)) return;
    if (n < 0 && errno != EINTR) return;
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  std::lock_guard<std::shared_mutex> guard(lock);
  writeFrom(fd, p, left);
}

std::shared_mutex outLock;
std::shared_mutex errLock;

}  // namespace

void writeOut(std::string_view entry) { writeAll(STDOUT_FILENO, outLock, entry); }

void writeErr(std::string_view entry) { writeAll(STDERR_FILENO, errLock, entry); }

namespace {

bool unloggable(unsigned char c) { return c < 0x20 ? c != '\t' : c == 0x7F; }

}  // namespace

char* putLoggable(char* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!unloggable(c)) {
      *out++ = ch;
      continue;
    }
    *out++ = '\\';
    *out++ = 'x';
    *out++ = kHex[c >> 4];
    *out++ = kHex[c & 0xF];
  }
  return out;
}

void appendLoggable(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out.resize(at + 4 * text.size());
  char* end = putLoggable(out.data() + at, text);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

std::string loggable(std::string_view text) {
  std::string out;
  appendLoggable(out, text);
  return out;
}

void logLine(std::string_view text) {
  constexpr std::size_t kPrefixLength = 20;
  std::string entry;
  entry.reserve(kPrefixLength + text.size() + 1);
  appendLogPrefix(entry, now());
  entry.append(text);
  if (text.empty() || text.back() != '\n') entry.push_back('\n');
  writeErr(entry);
}

}  // namespace base
