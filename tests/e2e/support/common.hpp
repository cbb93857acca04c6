#pragma once

// Basics shared by the end-to-end harness: bounded waits, header lists, and
// temporary directories. Every wait in the harness ends by a deadline; a
// failure of the harness itself (a timeout, a refused connection, a
// malformed answer) is thrown as Failure, which GoogleTest reports with its
// text as a failure of the test that called.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;
using namespace std::chrono_literals;

// The bound of every wait that does not name its own.
inline constexpr Duration kTimeout = 5s;
// The server's fixed port.
inline constexpr std::uint16_t kPort = 3000;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Deadline {
 public:
  explicit Deadline(Duration timeout) : end_(Clock::now() + timeout) {}
  bool passed() const { return Clock::now() >= end_; }
  // Milliseconds left, for poll(2); never negative.
  int pollMs() const;

 private:
  Clock::time_point end_;
};

// Header lines in the order they are sent or were received.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Received header lines with case-insensitive lookup.
class Headers {
 public:
  Headers() = default;
  explicit Headers(HeaderList lines) : lines_(std::move(lines)) {}

  void add(std::string name, std::string value);
  // The first value of that name.
  std::optional<std::string> get(std::string_view name) const;
  // Every value of that name, in order.
  std::vector<std::string> all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  const HeaderList& lines() const { return lines_; }

 private:
  HeaderList lines_;
};

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of an entry in the directory.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

std::string joinPath(std::string_view dir, std::string_view name);
bool fileExists(const std::string& path);
// Whole-file helpers; readFile throws Failure when the file cannot be read.
void writeFile(const std::string& path, std::string_view content, bool executable = false);
std::string readFile(const std::string& path);

}  // namespace e2e
