/*
 * Steers a fake command through files. The script appends its arguments and a separator to a
 * record, then waits while its hold file exists, then prints and exits by its rule files. The test
 * writes and removes those files and reads the record, so the two processes share nothing but the
 * state directory. Since recording comes before the hold, a held run can already be counted.
 */
#include "docker_stub.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace e2e {

namespace {

// Rules live in files named after the command with spaces as dashes; a run
// takes the most specific that exists: "<arg1>-<arg2>", "<arg1>", "default".
// Arguments that are no plain word never name a rule file.
constexpr std::string_view kScript = R"sh(#!/bin/sh
state='@STATE@'
printf '%s\n' "$@" '@SEPARATOR@' >> "$state/invocations"
word() { case "$1" in ''|*[!A-Za-z0-9_.-]*) echo '';; *) echo "$1";; esac; }
a=$(word "${1-}"); b=$(word "${2-}")
pick() {
  if [ -n "$a" ] && [ -n "$b" ] && [ -e "$state/$a-$b.$1" ]; then echo "$state/$a-$b.$1"
  elif [ -n "$a" ] && [ -e "$state/$a.$1" ]; then echo "$state/$a.$1"
  elif [ -e "$state/default.$1" ]; then echo "$state/default.$1"
  fi
}
hold=$(pick hold)
if [ -n "$hold" ]; then
  i=0
  while [ -e "$hold" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done
fi
out=$(pick out); [ -n "$out" ] && cat "$out"
err=$(pick err); [ -n "$err" ] && cat "$err" >&2
status=$(pick status)
if [ -n "$status" ]; then exit "$(cat "$status")"; fi
exit 0
)sh";

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string pathWith(const std::string& dir) {
  const char* path = std::getenv("PATH");
  // An empty PATH gets no colon, because an empty entry would mean the current directory.
  return path != nullptr && *path != '\0' ? dir + ":" + path : dir;
}

DockerStub::DockerStub() {
  auto script = replaceAll(std::string(kScript), "@STATE@", state_.path());
  script = replaceAll(script, "@SEPARATOR@", kSeparator);
  writeFile(dir_.file("docker"), script, true);
  // Lets invocations() read an empty record before the first run instead of throwing.
  writeFile(state_.file("invocations"), "");
}

std::string DockerStub::rule(std::string_view command, std::string_view kind) const {
  std::string name = command.empty() ? "default" : replaceAll(std::string(command), " ", "-");
  return state_.file(name + "." + std::string(kind));
}

void DockerStub::answer(std::string_view command, std::string_view out, int status,
                        std::string_view err) {
  // The script picks each kind of file separately. Writing all three, even when empty, keeps a
  // "container ls" run from taking its error text or status from the "container" rule.
  writeFile(rule(command, "out"), out);
  writeFile(rule(command, "err"), err);
  writeFile(rule(command, "status"), std::to_string(status) + "\n");
}

void DockerStub::hold(std::string_view command) { writeFile(rule(command, "hold"), ""); }

void DockerStub::release(std::string_view command) { std::remove(rule(command, "hold").c_str()); }

std::vector<std::vector<std::string>> DockerStub::invocations() const {
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> current;
  auto text = readFile(state_.file("invocations"));
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) break;  // a run still being written
    auto line = text.substr(start, end - start);
    start = end + 1;
    // A run without arguments leaves the separator alone and yields an empty vector.
    if (line == kSeparator) {
      runs.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(std::move(line));
    }
  }
  return runs;
}

bool DockerStub::waitForInvocations(std::size_t count, Duration timeout) const {
  for (Deadline deadline(timeout); !deadline.passed(); std::this_thread::sleep_for(10ms)) {
    if (invocations().size() >= count) return true;
  }
  // A last look catches a run recorded during the final sleep, and serves a timeout of zero, where
  // the loop body is never entered.
  return invocations().size() >= count;
}

}  // namespace e2e
