/*
 * Runs app::parseOptions() on made-up command lines and checks the four parts of its result: the
 * options, the exit status and the texts for standard output and standard error. Accepted input
 * gives options, status 0 and no error text. Help and version give status 0 and output but no
 * options, and bad input gives status 64 and a single error line. The messages are compared in
 * full, so a change of wording in the parser has to be made here too.
 */
#include "app/options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds an argument vector as main() gets it: the program's name first and a null pointer last,
// which the count leaves out. parse({"--help"}) passes a count of 2.
app::Parsed parse(std::initializer_list<const char*> args) {
  std::vector<const char*> argv{"yardmaster"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(nullptr);
  return app::parseOptions(static_cast<int>(argv.size() - 1), argv.data());
}

TEST(Options, NoneGiveTheDefaults) {
  const app::Parsed p = parse({});
  // An assertion that stops the test, since the options are dereferenced below.
  ASSERT_TRUE(p.options);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "");
  const app::Options& o = *p.options;
  EXPECT_EQ(o.listen, ":3000");
  EXPECT_EQ(o.db, "dump.db");
  EXPECT_EQ(o.publicDir, "public");
  // Tells the default directory from the same one named on the command line.
  EXPECT_FALSE(o.publicGiven);
  // 0 can only mean that the option was not given, because an explicit 0 is refused.
  EXPECT_EQ(o.threads, 0u);
  EXPECT_EQ(o.idleTimeout, seconds(75));
  EXPECT_EQ(o.headerTimeout, seconds(60));
  EXPECT_EQ(o.bodyTimeout, seconds(60));
  EXPECT_FALSE(o.operatorTokenFile);
}

TEST(Options, EveryOptionIsKeptInBothSpellings) {
  // The two spellings are an equal sign with the value, and the value as the next argument. Both
  // rounds must give the same options.
  for (const bool adjacent : {false, true}) {
    const app::Parsed p =
        adjacent
            ? parse({"--listen=127.0.0.1:8080", "--db=/var/lib/y/state.db", "--public=/srv/console",
                     "--threads=3", "--idle-timeout=5", "--header-timeout=0",
                     "--body-timeout=2147483647", "--operator-token-file=/etc/y/token"})
            : parse({"--listen", "127.0.0.1:8080", "--db", "/var/lib/y/state.db", "--public",
                     "/srv/console", "--threads", "3", "--idle-timeout", "5", "--header-timeout",
                     "0", "--body-timeout", "2147483647", "--operator-token-file", "/etc/y/token"});
    ASSERT_TRUE(p.options) << p.err;
    const app::Options& o = *p.options;
    EXPECT_EQ(o.listen, "127.0.0.1:8080");
    EXPECT_EQ(o.db, "/var/lib/y/state.db");
    EXPECT_EQ(o.publicDir, "/srv/console");
    EXPECT_TRUE(o.publicGiven);
    EXPECT_EQ(o.threads, 3u);
    EXPECT_EQ(o.idleTimeout, seconds(5));
    // The timeouts cover both ends of the accepted range: 0, which the help text calls no limit,
    // and 2147483647, the highest value taken.
    EXPECT_EQ(o.headerTimeout, seconds(0));
    EXPECT_EQ(o.bodyTimeout, seconds(2147483647));
    EXPECT_EQ(o.operatorTokenFile, "/etc/y/token");
    EXPECT_EQ(p.err, "");
  }
}

TEST(Options, ListenAcceptsItsThreeForms) {
  // Ports 1 and 65535 are the ends of the range. The other entries cover a host name with a
  // hyphen, underscore and dot, an IPv6 address with a zone and one with an IPv4 tail.
  const char* const good[] = {":1",
                              ":65535",
                              "0.0.0.0:3000",
                              "localhost:3001",
                              "my-host_1.example:80",
                              "[::1]:3000",
                              "[::]:3000",
                              "[fe80::1%eth0]:3000",
                              "[::ffff:127.0.0.1]:3000",
                              ":03000"};
  for (const char* address : good) {
    const app::Parsed p = parse({"--listen", address});
    ASSERT_TRUE(p.options) << address << ": " << p.err;
    // The address is kept exactly as typed: ":03000" is valid and does not become ":3000".
    EXPECT_EQ(p.options->listen, address);
  }
}

// One refused command line, without the program's name, and the complaint it must produce.
struct BadCase {
  std::vector<const char*> args;
  std::string line;  // the first line on standard error, without "yardmaster: "
};

// The cases fall into two groups. Some break the syntax of the command line, such as unknown,
// repeated or valueless options; the others are well formed but carry a value that its option
// refuses. Limits are tried just past the edge: 65536 for a port, 1025 for threads, 2147483648 for
// a timeout. Numbers of 23 digits must still be reported as too large, not as malformed. An empty
// value is a syntax error after an equal sign, as in --public=, but a bad path when it is an
// argument of its own.
TEST(Options, BadOnesAreOneLineNamingTheOptionThenTheHintAndStatus64) {
  // Ends the messages for addresses that have none of the three forms. Once the form is clear, the
  // message names the faulty port or host instead.
  const std::string forms = " (expected :PORT, HOST:PORT or [IPV6]:PORT)";
  const BadCase cases[] = {
      {{"--bogus"}, "unrecognised option '--bogus'"},
      {{"-x"}, "unrecognised option '-x'"},
      {{"--thr", "2"}, "unrecognised option '--thr'"},
      {{"stray"}, "unexpected argument 'stray'"},
      {{"--db"}, "the required argument for option '--db' is missing"},
      {{"--listen"}, "the required argument for option '--listen' is missing"},
      {{"--threads="},
       "the argument for option '--threads' should follow immediately after the equal sign"},
      {{"--help=yes"}, "option '--help' does not take any arguments"},
      {{"--db", "a", "--db", "b"}, "option '--db' cannot be specified more than once"},
      {{"--listen", ":70000"}, "option '--listen': port 70000 is over 65535"},
      {{"--listen", ":65536"}, "option '--listen': port 65536 is over 65535"},
      {{"--listen", "[::1]:99999999999999999999999"},
       "option '--listen': port 99999999999999999999999 is over 65535"},
      {{"--listen", ":0"}, "option '--listen': port 0 is not a port to listen on"},
      {{"--listen", ":http"}, "option '--listen': port 'http' is not a number"},
      {{"--listen", ":-1"}, "option '--listen': port '-1' is not a number"},
      {{"--listen", "127.0.0.1:"}, "option '--listen': the port is missing after ':'"},
      {{"--listen", "3000"}, "option '--listen': '3000' has no port" + forms},
      {{"--listen", ""}, "option '--listen': the address is empty" + forms},
      {{"--listen", "::1:3000"},
       "option '--listen': an IPv6 address goes in brackets, as in [::1]:3000"},
      {{"--listen", "[::1]3000"}, "option '--listen': '[::1]3000' has no port" + forms},
      {{"--listen", "[::1:3000"}, "option '--listen': '[::1:3000' has no closing ']'" + forms},
      {{"--listen", "[nonsense]:3000"}, "option '--listen': 'nonsense' is not an IPv6 address"},
      {{"--listen", "[127.0.0.1]:3000"}, "option '--listen': '127.0.0.1' is not an IPv6 address"},
      {{"--listen", "a b:3000"}, "option '--listen': 'a b' is not a host name or address"},
      {{"--threads", "0"}, "option '--threads' must be at least 1, got '0'"},
      {{"--threads", "-2"}, "option '--threads' must be at least 1, got '-2'"},
      {{"--threads", "1025"}, "option '--threads' must be at most 1024, got '1025'"},
      {{"--threads", "four"}, "option '--threads' must be a whole number, got 'four'"},
      {{"--threads", "2.5"}, "option '--threads' must be a whole number, got '2.5'"},
      {{"--idle-timeout", "-1"}, "option '--idle-timeout' must not be negative, got '-1'"},
      {{"--header-timeout=-30"}, "option '--header-timeout' must not be negative, got '-30'"},
      {{"--body-timeout", "1.5"},
       "option '--body-timeout' must be a whole number of seconds (0: no limit), got '1.5'"},
      {{"--body-timeout", "2147483648"},
       "option '--body-timeout' must be at most 2147483647, got '2147483648'"},
      {{"--idle-timeout", "99999999999999999999999"},
       "option '--idle-timeout' must be at most 2147483647, got '99999999999999999999999'"},
      {{"--db", ""}, "option '--db' needs a non-empty path"},
      {{"--db", ":memory:"}, "option '--db' needs a file, got ':memory:'"},
      {{"--public="},
       "the argument for option '--public' should follow immediately after the equal sign"},
      {{"--public", ""}, "option '--public' needs a non-empty path"},
      {{"--operator-token-file", ""}, "option '--operator-token-file' needs a non-empty path"},
  };
  for (const BadCase& c : cases) {
    std::vector<const char*> argv{"yardmaster"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string shown = c.args.empty() ? "" : c.args.front();
    // No null pointer closes this vector, so the count alone tells the parser where the arguments
    // end.
    const app::Parsed p = app::parseOptions(static_cast<int>(argv.size()), argv.data());
    // The label is just the first argument, which many cases share; the full text compared last
    // shows which case failed.
    EXPECT_FALSE(p.options) << shown;
    EXPECT_EQ(p.status, 64) << shown;
    EXPECT_EQ(p.out, "") << shown;
    // Comparing the whole text also proves that there is one line only, with the hint at its end.
    EXPECT_EQ(p.err, "yardmaster: " + c.line + " (try 'yardmaster --help')\n") << shown;
  }
}

TEST(Options, HelpListsEveryOptionOnStandardOutput) {
  // Both spellings must give the same result. Having no options is what tells the caller not to
  // start, since the status is 0 as in a normal run.
  for (const char* flag : {"--help", "-h"}) {
    const app::Parsed p = parse({flag});
    EXPECT_FALSE(p.options);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_THAT(p.out, StartsWith("Usage: yardmaster [OPTIONS]\n"));
    // Each name is looked for together with its value's placeholder, so a new option needs an
    // entry here to be covered.
    for (const char* name : {"--listen ADDRESS", "--db FILE", "--public DIR", "--threads N",
                             "--idle-timeout S", "--header-timeout S", "--body-timeout S",
                             "--operator-token-file FILE", "--help", "--version"}) {
      EXPECT_THAT(p.out, HasSubstr(name)) << flag;
    }
    EXPECT_THAT(p.out, HasSubstr("(default :3000)"));
    EXPECT_THAT(p.out, HasSubstr("0: no limit"));
  }
}

// Fixes the order of the checks: unknown names are refused first, then help is answered, and only
// then are values judged. "--threads 0" alone gives status 64, but 0 with --help behind it.
TEST(Options, HelpWinsOverABadValueButNotOverAnUnknownOption) {
  const app::Parsed help = parse({"--threads", "0", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, StartsWith("Usage: "));
  const app::Parsed bad = parse({"--help", "--bogus"});
  EXPECT_EQ(bad.status, 64);
  EXPECT_EQ(bad.out, "");
}

TEST(Options, VersionIsTheProjectsVersion) {
  const app::Parsed p = parse({"--version"});
  EXPECT_FALSE(p.options);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.err, "");
  // YM_VERSION is joined to its neighbours as a string literal, so the build must define it with
  // quotes.
  EXPECT_EQ(p.out, "yardmaster " YM_VERSION "\n");
  // The comparison above would pass for any text in the macro; this one demands three numbers
  // separated by dots.
  EXPECT_THAT(p.out, ::testing::MatchesRegex("yardmaster [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

// A program can be started with a count of 0 and not even its own name. The parser must then not
// skip a first argument that is not there.
TEST(Options, NoArgumentVectorAtAllIsTheDefaults) {
  const char* const argv[] = {nullptr};
  const app::Parsed p = app::parseOptions(0, argv);
  ASSERT_TRUE(p.options);
  EXPECT_EQ(p.options->listen, ":3000");
}

}  // namespace
