#pragma once

// A stand-in `docker` program: a shell script in a directory of its own that
// records the arguments of every run and answers as the test tells it.

#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"

namespace e2e {

// PATH with `dir` first, then the test's own PATH.
std::string pathWith(const std::string& dir);

class DockerStub {
 public:
  DockerStub();

  const std::string& dir() const { return dir_.path(); }
  // PATH for a server that should find this stub as `docker`.
  std::string path() const { return pathWith(dir()); }

  // What a run prints and the status it exits with. `command` selects the
  // runs by their leading arguments: "container ls" matches the first two,
  // "container" the first alone, "" every run that nothing more specific
  // matches. Without an answer a run prints nothing and exits 0.
  void answer(std::string_view command, std::string_view out, int status = 0,
              std::string_view err = {});
  // Runs selected by `command` wait (at most 30 s) until release(command).
  void hold(std::string_view command);
  void release(std::string_view command);

  // The arguments of every run so far, in order.
  std::vector<std::vector<std::string>> invocations() const;
  // Waits until at least `count` runs have been recorded.
  bool waitForInvocations(std::size_t count, Duration timeout = kTimeout) const;

  // The line written after each run's arguments in the record file.
  static constexpr std::string_view kSeparator = "--- end of docker run ---";

 private:
  std::string rule(std::string_view command, std::string_view kind) const;

  TempDir dir_;
  TempDir state_;
};

}  // namespace e2e
