#pragma once

// Child processes: a bounded run of a command-line tool, and the small
// pieces the server launcher shares with it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"

namespace e2e {

struct RunResult {
  int status = -1;  // exit status; 128 + the signal number when ended by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH when it holds no slash) with the given
// standard input, no shell involved. Throws Failure when it cannot be started
// or has not ended within the timeout (it is killed then).
RunResult run(const std::vector<std::string>& argv, std::string_view input = {},
              Duration timeout = kTimeout);

// The path of a program on PATH, or nullopt.
std::optional<std::string> findProgram(std::string_view name);

// Exit status in the shell's convention (128 + signal for a signal).
int exitCode(int waitStatus);

}  // namespace e2e
