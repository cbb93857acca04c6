// The command line against the real binary: --help and --version, bad
// options (status 64, one line, nothing made), and the options that move
// the address, the store's file and the console folder.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "support/e2e.hpp"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the server binary with chosen arguments, mostly in a temporary directory, and compares its
// exit status, both output texts and the directory's entries with fixed values. Runs that should
// end go through `runIn`, or through `listenedBeforeExit` followed by `waitExit`; runs that should
// serve are waited for and then asked over HTTP. The exact directory lists carry the "nothing is
// made" checks: the two log files are expected in each of them, so one more name fails the test.
// Relative paths in the arguments are meant to resolve inside the directory given as `.dir`, so a
// test has to fill it before `start`.
void makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) throw Failure("mkdir " + path);
}

// The names in a directory, sorted.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  // Looks at one level only and yields names in no fixed order; the sort below is what lets
  // callers compare with `ElementsAre`, which is strict about order.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the binary in `dir` with the arguments until it ends.
std::optional<int> runIn(Server& server) {
  server.start();
  // An empty optional never equals a number, so a run that gives no status within 10 s fails the
  // callers' comparison with 0.
  return server.waitExit(10s);
}

TEST(CommandLine, HelpIsUsageOnStandardOutputAndStatus0) {
  for (const char* flag : {"--help", "-h"}) {
    // A Server for each spelling, so the texts and files checked below come from one run alone.
    Server server({.args = {flag}});
    EXPECT_EQ(runIn(server), 0) << flag;
    const std::string out = server.stdoutText();
    EXPECT_THAT(out, StartsWith("Usage: yardmaster [OPTIONS]\n"));
    for (const char* option :
         {"--listen ADDRESS", "--db FILE", "--public DIR", "--threads N", "--idle-timeout S",
          "--header-timeout S", "--body-timeout S", "--operator-token-file FILE", "--version"}) {
      // Only the option names are pinned, not their descriptions, so the help can be reworded
      // freely. A renamed option has to be changed in this list too.
      EXPECT_THAT(out, HasSubstr(option));
    }
    EXPECT_EQ(server.stderrText(), "");
    EXPECT_THAT(entries(server.dir()), ElementsAre("stderr.log", "stdout.log"));
  }
}

TEST(CommandLine, VersionIsTheProjectsVersion) {
  Server server({.args = {"--version"}});
  EXPECT_EQ(runIn(server), 0);
  // Joined by the compiler as adjacent literals, so `YM_VERSION` has to be defined as a quoted
  // string.
  EXPECT_EQ(server.stdoutText(), "yardmaster " YM_VERSION "\n");
  EXPECT_EQ(server.stderrText(), "");
  EXPECT_THAT(entries(server.dir()), ElementsAre("stderr.log", "stdout.log"));
}

struct BadCase {
  const char* name;
  std::vector<std::string> args;
  std::string line;  // the line before the hint, after "yardmaster: "
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures, in
// place of the raw bytes of the struct.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadOption : public ::testing::TestWithParam<BadCase> {};

// Each is refused before anything is opened: no store, no listener, and the
// folders the options name stay as they were.
TEST_P(BadOption, IsOneLineThenTheHintAndStatus64AndNothingIsMade) {
  const BadCase& c = GetParam();
  TempDir dir;
  // With `state` present, `--db state/x.db` is a usable path, so the cases that name it fail for
  // their other option alone. `afile` is there for the case that gives a file as the public
  // folder.
  makeDir(dir.file("state"));
  writeFile(dir.file("afile"), "not a folder\n");
  Server server({.dir = dir.path(), .args = c.args});
  server.start();
  // Has to come before `waitExit`: this call does the waiting, up to 10 s, and the 0 ms one after
  // it only collects the status of a process that should have ended.
  const bool listened = server.listenedBeforeExit(10s);
  EXPECT_EQ(server.waitExit(0ms), 64);
  EXPECT_FALSE(listened);
  // Compares the whole text, so a second line fails too. For "Unknown" it is "yardmaster:
  // unrecognised option '--bogus' (try 'yardmaster --help')" and a line break.
  EXPECT_EQ(server.stderrText(), "yardmaster: " + c.line + " (try 'yardmaster --help')\n");
  EXPECT_EQ(server.stdoutText(), "");
  EXPECT_THAT(entries(dir.path()), ElementsAre("afile", "state", "stderr.log", "stdout.log"));
  // `ElementsAre()` without arguments matches only an empty list, so a created `x.db` would show
  // here.
  EXPECT_THAT(entries(dir.file("state")), ElementsAre());
}

// The numeric cases sit right at their limits: port 65536 is one over, 0 threads one under, -1 the
// first negative timeout. The names become part of the test names, so they have to be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, BadOption,
    ::testing::Values(
        BadCase{"Unknown", {"--bogus"}, "unrecognised option '--bogus'"},
        BadCase{"Stray", {"serve"}, "unexpected argument 'serve'"},
        BadCase{"MissingValue", {"--db"}, "the required argument for option '--db' is missing"},
        BadCase{"Twice",
                {"--threads", "2", "--threads", "3"},
                "option '--threads' cannot be specified more than once"},
        BadCase{
            "PortOver65535", {"--listen", ":65536"}, "option '--listen': port 65536 is over 65535"},
        BadCase{"UnbracketedIpv6",
                {"--listen", "::1:3000"},
                "option '--listen': an IPv6 address goes in brackets, as in [::1]:3000"},
        BadCase{"NoPort",
                {"--listen", "localhost"},
                "option '--listen': 'localhost' has no port (expected :PORT, HOST:PORT or "
                "[IPV6]:PORT)"},
        BadCase{
            "ZeroThreads", {"--threads", "0"}, "option '--threads' must be at least 1, got '0'"},
        BadCase{"NegativeTimeout",
                {"--idle-timeout", "-1"},
                "option '--idle-timeout' must not be negative, got '-1'"},
        BadCase{"TimeoutNotANumber",
                {"--body-timeout=soon"},
                "option '--body-timeout' must be a whole number of seconds (0: no limit), got "
                "'soon'"},
        // The store's file is named and valid; the bad option after it still
        // keeps it from being made.
        BadCase{"BadAfterADb",
                {"--db", "state/x.db", "--header-timeout", "-5"},
                "option '--header-timeout' must not be negative, got '-5'"},
        BadCase{"PublicMissing",
                {"--db", "state/x.db", "--public", "nowhere"},
                "option '--public': 'nowhere': No such file or directory"},
        BadCase{
            "PublicIsAFile", {"--public", "afile"}, "option '--public': 'afile' is not a folder"},
        BadCase{"EmptyTokenFile",
                {"--operator-token-file="},
                "the argument for option '--operator-token-file' should follow immediately after "
                "the equal sign"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, ListenMovesThePortAndThreadsAreTaken) {
  constexpr std::uint16_t kOther = 3101;
  // The port is written in the argument and again in `.port`; the two have to agree, since the
  // requests below go to the second.
  Server server({.args = {"--listen", "127.0.0.1:3101", "--threads", "2"}, .port = kOther});
  server.start();
  ASSERT_TRUE(server.waitReady(10s));
  // A refusal here shows that the option replaces the default address instead of adding to it.
  EXPECT_FALSE(portAccepts(kPort));
  Http http(kOther);
  const Response r = http.request("GET", "/controllers");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]\n");
  // Every local address: ":PORT".
  server.kill();
  // Takes a port of its own, so this start does not hang on 3101 being free again.
  Server any({.args = {"--listen", ":3102"}, .port = 3102});
  any.start();
  ASSERT_TRUE(any.waitReady(10s));
  EXPECT_EQ(Http(3102).request("GET", "/controllers").status, 200);
}

// A connection to [::1]:port that sends one HTTP/1.0 request and reads to
// the end; nullopt when nothing accepts there.
std::optional<std::string> askOverIpv6(std::uint16_t port, std::string_view request) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // The 5 s hold for each single send or receive, not for the exchange as a whole; they keep a
  // silent server from hanging the test.
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  to.sin6_addr = in6addr_loopback;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string answer;
  // After a short send the answer stays empty but is not nullopt, so the caller stops retrying and
  // fails on the text.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buf[4096];
    // Ends on 0 (the peer closed) and on -1 (an error or the time limit) alike, so a cut-off
    // answer is returned as far as it came.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, std::size_t(n));
  }
  ::close(fd);
  return answer;
}

// Binds to ::1 with port 0, which lets the system pick a free one, so the result depends on the
// address being available and not on some port being taken.
bool ipv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return ok;
}

TEST(CommandLine, ListenTakesABracketedIpv6Address) {
  if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  constexpr std::uint16_t kOther = 3103;
  Server server({.args = {"--listen", "[::1]:3103"}, .port = kOther});
  server.start();
  std::optional<std::string> answer;
  // Polls over IPv6 itself, as a refused connection only means "not yet". It stops early when the
  // process has ended, so a failed start shows its standard error without the full 10 s.
  for (Deadline deadline(10s); !answer && server.running() && !deadline.passed();) {
    answer = askOverIpv6(kOther, "GET /controllers HTTP/1.0\r\n\r\n");
    if (!answer) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(answer) << server.stderrText();
  EXPECT_THAT(*answer, StartsWith("HTTP/1.1 200 "));
  // The body follows the blank line directly: an HTTP/1.0 client knows no chunked coding, and a
  // chunk-size line in between would fail this.
  EXPECT_THAT(*answer, ::testing::EndsWith("\r\n\r\n[]\n"));
  // Only that address: nothing on IPv4.
  EXPECT_FALSE(portAccepts(kOther));
}

TEST(CommandLine, DbPutsTheStoreElsewhere) {
  TempDir dir;
  // The folder has to exist beforehand; a store path in a missing folder ends the server, as the
  // next test shows.
  makeDir(dir.file("state"));
  Server server({.dir = dir.path(), .args = {"--db", "state/yard.db"}});
  server.start();
  ASSERT_TRUE(server.waitReady(10s));
  EXPECT_EQ(post("/controllers", R"({"cname":"elsewhere"})").status, 200);
  EXPECT_FALSE(fileExists(dir.file("dump.db")));
  EXPECT_THAT(sqlRows(dir.file("state/yard.db"), "SELECT cname FROM controllers;"),
              ElementsAre("elsewhere"));
}

TEST(CommandLine, UnusableDbIsStatus2WithTheReasonAndNothingListens) {
  TempDir dir;
  Server server({.dir = dir.path(), .args = {"--db", "missing/yard.db"}});
  server.start();
  const bool listened = server.listenedBeforeExit(10s);
  // Status 2, not 64: the option itself is well formed, and the failure comes from opening the
  // file.
  EXPECT_EQ(server.waitExit(0ms), 2);
  EXPECT_FALSE(listened);
  EXPECT_THAT(server.stderrText(), HasSubstr("unable to open database file"));
  EXPECT_THAT(entries(dir.path()), ElementsAre("stderr.log", "stdout.log"));
}

TEST(CommandLine, PublicServesAnotherFolderAndNotTheDefault) {
  TempDir dir;
  TempDir console;
  makeDir(dir.file("public"));
  // The default folder gets a page with another text, so a server that ignored `--public` would
  // answer 200 with the wrong body instead of passing.
  writeFile(dir.file("public/index.html"), "<p>the default folder</p>\n");
  writeFile(console.file("index.html"), "<p>the named folder</p>\n");
  writeFile(console.file("app.js"), "console.log(1);\n");
  Server server({.dir = dir.path(), .args = {"--public", console.path()}});
  server.start();
  ASSERT_TRUE(server.waitReady(10s));
  const Response index = get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<p>the named folder</p>\n");
  EXPECT_EQ(get("/app.js").body, "console.log(1);\n");
  // Paths the folder does not hold still reach the route table.
  EXPECT_EQ(get("/controllers").body, "[]\n");
}

}  // namespace
}  // namespace e2e
