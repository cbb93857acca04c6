#pragma once

// The command line: what the operator may move (address, files, threads,
// time limits, the operator token) and the texts of --help, --version and a
// bad option. Parsing does no I/O; main writes the texts and acts on them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// Exit status of a bad command line (BSD's EX_USAGE).
inline constexpr int kUsageStatus = 64;

// The settings of one run. The defaults are the server's behaviour without
// options: every address on port 3000, "dump.db" and "public" in the
// working directory.
struct Options {
  // ":PORT" (every local address), "HOST:PORT" or "[IPV6]:PORT".
  std::string listen = ":3000";
  std::string db = "dump.db";
  std::string publicDir = "public";
  // Given on the command line: the folder must then exist; the default may
  // be missing.
  bool publicGiven = false;
  // I/O threads; 0: one per core the process may run on.
  unsigned threads = 0;
  // Limits of slow clients; zero means no limit.
  std::chrono::seconds idleTimeout{75};
  std::chrono::seconds headerTimeout{60};
  std::chrono::seconds bodyTimeout{60};
  // The file holding the operator token; none: operator actions are open.
  std::optional<std::string> operatorTokenFile;
};

// The outcome of parsing: either options to run with, or an exit status
// with the text for standard output (--help, --version) or standard error
// (a bad option: one line naming the option and the problem, then the hint).
struct Parsed {
  std::optional<Options> options;
  int status = 0;
  std::string out;
  std::string err;
};

Parsed parseOptions(int argc, const char* const* argv);

// The two lines of a bad command line: "yardmaster: PROBLEM" and the hint.
std::string usageError(std::string_view problem);

}  // namespace app
