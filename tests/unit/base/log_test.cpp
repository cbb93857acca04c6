/*
 * Checks what the logging functions put on standard output and standard error, byte for byte.
 * Capture swaps a standard descriptor for a temporary file, the test writes, and take() puts the
 * descriptor back before it reads the file. Times are checked by bracketing: a prefix formatted
 * before the call and one formatted after it must enclose the one written. The tests with several
 * threads fill each entry with one letter, so a foreign byte inside an entry shows. Descriptors
 * and TZ belong to the whole process, so each test has to restore them.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/time.hpp"

namespace {

// Points a file descriptor at a fresh temporary file while alive and gives
// back what was written to it.
class Capture {
 public:
  explicit Capture(int fd) : fd_(fd) {
    char name[] = "/tmp/ym_log_test_XXXXXX";
    // The name is unlinked at once, and the file lives on through its descriptor. The original
    // target must be duplicated before dup2 replaces it, or it could not be restored.
    file_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~Capture() { restore(); }

  // After dup2 both descriptors share one file offset, which the writes have left at the end, so
  // it is set back to 0 before reading.
  std::string take() {
    restore();
    std::string out;
    char buf[4096];
    ::lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file_, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void restore() {
    // Makes a second call do nothing, as when the destructor runs after take().
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

bool digitsAt(const std::string& s, std::size_t at, std::size_t n) {
  for (std::size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// "YYYY/MM/DD hh:mm:ss "
bool isLogPrefix(const std::string& p) {
  // The size is tested first, so the fixed positions after it are in range.
  return p.size() == 20 && digitsAt(p, 0, 4) && p[4] == '/' && digitsAt(p, 5, 2) && p[7] == '/' &&
         digitsAt(p, 8, 2) && p[10] == ' ' && digitsAt(p, 11, 2) && p[13] == ':' &&
         digitsAt(p, 14, 2) && p[16] == ':' && digitsAt(p, 17, 2) && p[19] == ' ';
}

TEST(LogLine, PrefixTextAndOneLineBreakOnStandardError) {
  struct Case {
    const char* text;
    const char* expectedTail;
  } cases[] = {{"forwarding to 127.0.0.1:8080", "forwarding to 127.0.0.1:8080\n"},
               {"already ended\n", "already ended\n"},
               {"", "\n"},
               {"two\nlines", "two\nlines\n"}};
  for (const Case& c : cases) {
    Capture err(STDERR_FILENO);
    const std::string before = base::formatLogPrefix(base::now());
    base::logLine(c.text);
    const std::string after = base::formatLogPrefix(base::now());
    const std::string got = err.take();
    // Must stop the test on failure, since substr(20) throws on a shorter string.
    ASSERT_GE(got.size(), 20u) << c.text;
    const std::string prefix = got.substr(0, 20);
    EXPECT_TRUE(isLogPrefix(prefix)) << prefix;
    // Fixed-width fields: text order is time order.
    EXPECT_LE(before, prefix);
    EXPECT_GE(after, prefix);
    EXPECT_EQ(got.substr(20), c.expectedTail);
  }
}

TEST(LogLine, PrefixIsLocalTime) {
  const char* old = std::getenv("TZ");
  // Copied, because the setenv below may invalidate the text getenv points to.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "JST-9", 1);
  ::tzset();
  // The bounds are built by hand at +09:00, independent of the local zone.
  auto tokyo = [] {
    base::Time t = base::now();
    t.offset = 9 * 3600;
    return base::formatLogPrefix(t);
  };
  Capture err(STDERR_FILENO);
  const std::string before = tokyo();
  base::logLine("x");
  const std::string after = tokyo();
  const std::string got = err.take();
  // The zone goes back before the first assertion that could leave the test.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // 20 bytes of prefix, the x and the line break.
  ASSERT_EQ(got.size(), 22u);
  EXPECT_LE(before, got.substr(0, 20));
  EXPECT_GE(after, got.substr(0, 20));
}

TEST(WriteOut, EntriesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kEntries = 200;
  Capture out(STDOUT_FILENO);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Each entry: a letter repeated, then a line break; long enough that
        // a torn write would show.
        const std::string entry(4000, static_cast<char>('a' + t));
        for (int i = 0; i < kEntries; ++i) base::writeOut(entry + "\n");
      });
    }
    for (auto& th : threads) th.join();
  }
  const std::string got = out.take();
  // 4 threads with 200 entries of 4001 bytes give 3,200,800. The entries may come in any order,
  // but each must start at a multiple of 4001.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEntries * 4001));
  for (std::size_t at = 0; at < got.size(); at += 4001) {
    const char c = got[at];
    ASSERT_EQ(got.find_first_not_of(c, at), at + 4000) << "torn entry at " << at;
    ASSERT_EQ(got[at + 4000], '\n');
  }
}

// Through a pipe, where a write longer than the pipe holds goes in pieces:
// short entries written meanwhile must not come between them.
TEST(WriteOut, ShortEntriesNeverComeBetweenTheWritesOfALongOne) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipeFds[1], STDOUT_FILENO);
  ::close(pipeFds[1]);
  std::string got;
  // Has to run before the writers start: they block once the pipe is full. It ends when the last
  // write end is closed, which happens when standard output is pointed back at saved.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  // Entries: kinds 'a'..'d' short (100 bytes), 'L' and 'M' long (200 KiB).
  const std::vector<std::pair<char, std::size_t>> kinds = {
      {'a', 100}, {'b', 100}, {'c', 100}, {'d', 100}, {'L', 200 * 1024}, {'M', 200 * 1024}};
  {
    std::vector<std::thread> writers;
    for (const auto& [letter, size] : kinds) {
      writers.emplace_back([letter = letter, size = size] {
        const std::string entry = std::string(size - 1, letter) + "\n";
        const int times = size > 1000 ? 10 : 2000;
        for (int i = 0; i < times; ++i) base::writeOut(entry);
      });
    }
    // All writers must be done before standard output is restored, or late entries would miss the
    // pipe.
    for (auto& w : writers) w.join();
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // Only after this join may got be read here.
  reader.join();
  ::close(pipeFds[0]);
  // 800,000 bytes of short entries and 4,096,000 of long ones.
  ASSERT_EQ(got.size(), 4u * 2000 * 100 + 2u * 10 * 200 * 1024);
  for (std::size_t at = 0; at < got.size();) {
    const char c = got[at];
    // Entries differ in length, so the first letter tells how far the next one is.
    const std::size_t size = (c == 'L' || c == 'M') ? 200 * 1024 : 100;
    ASSERT_EQ(got.find_first_not_of(c, at), at + size - 1) << "torn entry at " << at;
    ASSERT_EQ(got[at + size - 1], '\n');
    at += size;
  }
}

TEST(WriteErr, WritesExactBytes) {
  Capture err(STDERR_FILENO);
  // The length is given because the text holds a NUL; without it the string would end after 19
  // bytes.
  const std::string entry("no\nline break added\0inside", 26);
  base::writeErr(entry);
  EXPECT_EQ(err.take(), entry);
}

TEST(Loggable, ControlBytesButTheTabAreEscaped) {
  const struct {
    // A view with its own length, so that the case starting with a NUL keeps its 6 bytes.
    std::string_view text;
    std::string_view logged;
  } cases[] = {
      {"plain text, caf\xC3\xA9", "plain text, caf\xC3\xA9"},
      {"a\tb", "a\tb"},
      {"one\ntwo\r\n", "one\\x0atwo\\x0d\\x0a"},
      {std::string_view("\0\x1b[2J\x7f", 6), "\\x00\\x1b[2J\\x7f"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::loggable(c.text), c.logged) << c.text;
    // Starts with a byte in it, to show that appending keeps what is there.
    std::string out = "[";
    base::appendLoggable(out, c.text);
    EXPECT_EQ(out, "[" + std::string(c.logged)) << c.text;
  }
}

}  // namespace
