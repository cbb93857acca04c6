// The middleware chain against the real binary: static files from a "public"
// directory made here, and the request log on standard output. (Recovery
// needs a failing handler and is tested in-process.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/e2e.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---- The working directory ----

const std::string kIndex = "<!doctype html>\n<title>console</title>\n<p>operator console</p>\n";
const std::string kDocsIndex = "<!doctype html>\n<title>docs</title>\n";
const std::string kApp = "console.log('console');\n";
const std::string kDevicesFile = "a file named devices\n";
const std::string kSecret = "the secret outside public\n";
const std::string kNotFound = "404 page not found\n";

// Byte i is 'a' + i % 26, so byte 10 is 'k' and byte 995 is 'h' (995 % 26 = 7). Neighbouring bytes
// differ, and a range that is off by one therefore shows up in the body.
std::string dataBytes() {
  std::string s(1000, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Makes one level only, so the parent must exist first; a directory that is already there is a
// failure too.
void makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) throw Failure("mkdir " + path);
}

// The directory and the server are static and serve a whole suite. Files, Ranges and RequestLog
// inherit the suite functions, so each of those suites sets up and tears down its own pair. Tests
// within a suite share one standard output, which is why the log tests tell their lines apart by
// Host.
class Middleware : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    makeDir(dir_->file("public"));
    makeDir(dir_->file("public/js"));
    makeDir(dir_->file("public/docs"));
    writeFile(dir_->file("public/index.html"), kIndex);
    writeFile(dir_->file("public/docs/index.html"), kDocsIndex);
    writeFile(dir_->file("public/js/app.js"), kApp);
    writeFile(dir_->file("public/devices"), kDevicesFile);
    writeFile(dir_->file("public/data.bin"), dataBytes());
    // This lies beside public, inside the server's directory, so a single step up from public
    // would reach it. TraversalNeverLeavesPublic looks for its text.
    writeFile(dir_->file("secret.txt"), kSecret);
    server_ = std::make_unique<Server>(ServerOptions{.dir = dir_->path()});
    startExclusively(*server_);
  }
  static void TearDownTestSuite() {
    // The server goes first, as it was started on the directory that is removed next.
    server_.reset();
    dir_.reset();
  }
  // A server that died in an earlier test fails each later one here, not with a confusing
  // connection error.
  void SetUp() override { ASSERT_TRUE(server_->running()); }

  // The request-log lines on standard output for requests with that Host.
  static std::vector<std::string> logLines(std::string_view host) {
    std::vector<std::string> lines;
    std::istringstream out(server_->stdoutText());
    // The separators on both sides make the host match as a whole field, so a host that merely
    // contains this one is not counted.
    const std::string needle = " | " + std::string(host) + " | ";
    for (std::string line; std::getline(out, line);) {
      if (line.find(needle) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
  // Looks for the same text as logLines. A client can hold its answer before the line is out, so
  // tests wait here before they count lines.
  static bool waitForLog(std::string_view host, Duration timeout = kTimeout) {
    return server_->waitForOutput(" | " + std::string(host) + " | ", timeout,
                                  Server::Output::Stdout);
  }

  static inline std::unique_ptr<TempDir> dir_;
  static inline std::unique_ptr<Server> server_;
};

// ---- Static files ----

struct Static {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::string method;
  std::string target;
  int status;
  std::string body;
  // nullopt asks for no Location header at all, which is not the same as an empty one.
  std::optional<std::string> location;
};

// GoogleTest finds this by argument lookup and prints the case's name; otherwise it would dump the
// struct's bytes.
void PrintTo(const Static& c, std::ostream* os) { *os << c.name; }

class Files : public Middleware, public ::testing::WithParamInterface<Static> {};

TEST_P(Files, AreServedFromPublicBeforeTheRouteTable) {
  const auto& c = GetParam();
  auto r = fetch(c.method, c.target);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, c.body);
  EXPECT_EQ(r.headers.get("Location"), c.location);
}

// The "cleaned here" rows expect the file itself with 200 and no redirect, while the route table
// answers an unclean path such as //controllers with 301. %69 is 'i', so the escaped row names
// index.html. The POST and DELETE rows name files that exist and still expect the route table's
// 404.
INSTANTIATE_TEST_SUITE_P(
    Middleware, Files,
    ::testing::Values(
        Static{"RootIsTheIndex", "GET", "/", 200, kIndex, std::nullopt},
        Static{"IndexByName", "GET", "/index.html", 200, kIndex, std::nullopt},
        Static{"DoubleSlashIsCleanedHere", "GET", "//index.html", 200, kIndex, std::nullopt},
        Static{"DotDotIsCleanedHere", "GET", "/x/../index.html", 200, kIndex, std::nullopt},
        Static{"DotIsCleanedHere", "GET", "/./js/./app.js", 200, kApp, std::nullopt},
        Static{"EscapedName", "GET", "/%69ndex.html", 200, kIndex, std::nullopt},
        Static{"FileInADirectory", "GET", "/js/app.js", 200, kApp, std::nullopt},
        Static{"DirectoryWithItsIndex", "GET", "/docs/", 200, kDocsIndex, std::nullopt},
        Static{"DirectoryWithoutIndexFallsThrough", "GET", "/js/", 404, kNotFound, std::nullopt},
        Static{"MissingFileFallsThrough", "GET", "/nothing.html", 404, kNotFound, std::nullopt},
        Static{"FileShadowsTheDeviceListing", "GET", "/devices", 200, kDevicesFile, std::nullopt},
        Static{"PostGoesToTheRouteTable", "POST", "/index.html", 404, kNotFound, std::nullopt},
        Static{"DeleteGoesToTheRouteTable", "DELETE", "/js/app.js", 404, kNotFound, std::nullopt},
        Static{"HeadHasNoBody", "HEAD", "/index.html", 200, "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Middleware, ADirectoryWithoutSlashIsFoundAtItsSlashWithoutTheQuery) {
  for (std::string target : {"/js", "/js?q=1&r=2", "/docs?x"}) {
    SCOPED_TRACE(target);
    auto r = get(target);
    // For "/js?q=1&r=2" the '?' is at 3, which gives "/js" and then "/js/". Without a query find
    // returns npos and substr keeps the whole target.
    const std::string slashed = target.substr(0, target.find('?')) + "/";
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location"), slashed);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(r.body, HasSubstr("<a href=\"" + slashed + "\">Found</a>"));
  }
  auto head = fetch("HEAD", "/js?q=1");
  EXPECT_EQ(head.status, 302);
  EXPECT_EQ(head.header("Location"), "/js/");
}

TEST_F(Middleware, AFileAnswerHasItsTypeLengthAndTime) {
  auto r = get("/index.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(kIndex.size()));
  EXPECT_NE(r.header("Last-Modified"), "");
  EXPECT_THAT(r.header("Last-Modified"), ::testing::EndsWith(" GMT"));
}

// The file named devices shadows only the listing. The PUT must get neither the file's text nor a
// 200, because no device with that identifier is waiting.
TEST_F(Middleware, AnotherWriteOfTheDevicesPathStillReachesItsHandler) {
  auto r = put("/devices", R"({"did":"no-such-device"})");
  EXPECT_NE(r.body, kDevicesFile);
  EXPECT_NE(r.status, 200);
}

TEST_F(Middleware, HeadAnswersTheHeadersAndLeavesTheConnectionInStep) {
  Http http;
  auto head = http.request("HEAD", "/data.bin");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "1000");
  EXPECT_EQ(head.body, "");
  // Body bytes sent after a HEAD answer would be left over here and be taken for the start of the
  // next response on this connection.
  EXPECT_TRUE(http.stream().buffer().empty());
  auto next = http.request("GET", "/js/app.js");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, kApp);
}

TEST_F(Middleware, TraversalNeverLeavesPublic) {
  const std::string abs = dir_->file("secret.txt");
  // %2e is a dot, %2f a slash and %5c a backslash, in both letter cases and mixed with plain
  // characters. The rows with abs try the absolute path; abs.substr(1) drops its leading slash
  // because %2F already stands for it.
  const std::vector<std::string> targets = {
      "/../secret.txt",           "/%2e%2e/secret.txt",    "/..%2fsecret.txt",
      "/%2e%2e%2fsecret.txt",     "/js/../../secret.txt",  "/js/%2e%2e/%2e%2e/secret.txt",
      "/js/..%2f..%2fsecret.txt", "/..%5csecret.txt",      "/../dump.db",
      "/%2e%2e/dump.db",          "/..%2fdump.db",         "/%2e%2e%2fdump.db",
      "/%2E%2E%2Fdump.db",        "/.%2e/dump.db",         "/" + abs,
      "/%2F" + abs.substr(1),     "/public/../secret.txt", "/%2e%2e/%2e%2e" + abs};
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    auto r = get(target);
    // A cleaning redirect of the route table is followed once.
    if (r.status == 301) r = get(r.header("Location"));
    EXPECT_NE(r.status, 200);
    // A partial answer would hand out file bytes just as a 200 does.
    EXPECT_NE(r.status, 206);
    EXPECT_THAT(r.body, Not(HasSubstr(kSecret)));
    // Every SQLite database file begins with this text, so it would give away a served dump.db.
    EXPECT_THAT(r.body, Not(HasSubstr("SQLite format 3")));
  }
}

struct RangeCase {
  const char* name;
  std::string range;
  int status;
  std::size_t from, size;  // the body's bytes of the file (status 206)
  std::string contentRange;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class Ranges : public Middleware, public ::testing::WithParamInterface<RangeCase> {};

// The body and its length are compared only for 206; for the unsatisfiable range the status and
// Content-Range are what counts.
TEST_P(Ranges, AnswerThePartAsked) {
  const auto& c = GetParam();
  auto r = get("/data.bin", {{"Range", c.range}});
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.header("Content-Range"), c.contentRange);
  if (c.status == 206) {
    EXPECT_EQ(r.body, dataBytes().substr(c.from, c.size));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.size));
  }
}

// Both ends of a range are inclusive, so 10-19 is 10 bytes. The suffix -5 starts at 1000 - 5 =
// 995, and 998-5000 is cut to the last byte, 999, leaving 2 bytes. A start of 1000 is one past the
// end, and its Content-Range gives only the size.
INSTANTIATE_TEST_SUITE_P(
    Middleware, Ranges,
    ::testing::Values(RangeCase{"Middle", "bytes=10-19", 206, 10, 10, "bytes 10-19/1000"},
                      RangeCase{"OpenEnd", "bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
                      RangeCase{"Suffix", "bytes=-5", 206, 995, 5, "bytes 995-999/1000"},
                      RangeCase{"PastTheEndIsCut", "bytes=998-5000", 206, 998, 2,
                                "bytes 998-999/1000"},
                      RangeCase{"Unsatisfiable", "bytes=1000-", 416, 0, 0, "bytes */1000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Middleware, ConditionalRequestsFollowTheModificationTime) {
  auto first = get("/data.bin");
  ASSERT_EQ(first.status, 200);
  const std::string modified = first.header("Last-Modified");
  ASSERT_NE(modified, "");

  // The server's own time is sent back, so the file counts as unchanged since then.
  auto same = get("/data.bin", {{"If-Modified-Since", modified}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  auto old = get("/data.bin", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(old.status, 200);
  EXPECT_EQ(old.body, dataBytes());
  // The file was written after this date, so the precondition fails and the answer is 412, where
  // the same date in If-Modified-Since gave the whole file.
  auto changed = get("/data.bin", {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(changed.status, 412);
}

// ---- The request log ----

const std::string kStart =
    R"(\[middleware\] \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}))";
// The unit limits the decimals: up to three for µs, six for ms and nine for s. Hours and minutes
// may stand only before seconds, as in 1m2.5s.
const std::string kDuration =
    R"((0s|\d+ns|\d+(\.\d{1,3})?µs|\d+(\.\d{1,6})?ms|(\d+h)?(\d+m)?\d+(\.\d{1,9})?s))";

// host and request go into the pattern unescaped, so callers must escape characters that are
// special in a regular expression. A dot in a host simply matches any character.
std::regex logLine(int status, std::string_view host, std::string_view request) {
  return std::regex(kStart + " \\| " + std::to_string(status) + " \\| \t " + kDuration + " \\| " +
                    std::string(host) + " \\| " + std::string(request));
}

struct Logged {
  const char* name;
  std::string method;
  std::string target;
  // Must differ from row to row, since the test finds its line by this value and expects exactly
  // one.
  std::string host;
  int status;
  std::string request;  // as the line writes it: method, space, decoded path
};

void PrintTo(const Logged& c, std::ostream* os) { *os << c.name; }

class RequestLog : public Middleware, public ::testing::WithParamInterface<Logged> {};

TEST_P(RequestLog, WritesOneLinePerRequest) {
  const auto& c = GetParam();
  auto r = fetch(c.method, c.target, {{"Host", c.host}});
  ASSERT_EQ(r.status, c.status);
  ASSERT_TRUE(waitForLog(c.host));
  auto lines = logLines(c.host);
  ASSERT_EQ(lines.size(), 1u);
  // regex_match covers the whole line, so extra text before or after the expected fields fails.
  EXPECT_TRUE(std::regex_match(lines[0], logLine(c.status, c.host, c.request))) << lines[0];
}

// The path is logged decoded and without its query, but not cleaned: //controllers keeps both
// slashes. In the control-byte row %0A must appear as the four characters \x0a; the doubled
// backslashes and the escaped brackets are there because the text is used as a pattern.
INSTANTIATE_TEST_SUITE_P(
    Middleware, RequestLog,
    ::testing::Values(
        Logged{"RouteTable404", "GET", "/no-such-page", "log404.test", 404, "GET /no-such-page"},
        Logged{"HandlerWroteWithoutAStatus", "GET", "/services", "log200.test", 200,
               "GET /services"},
        Logged{"StaticFile", "GET", "/js/app.js?v=2", "logfile.test", 200, "GET /js/app.js"},
        Logged{"PathDecodedQueryDropped", "GET", "/caf%C3%A9%20x?y=%2F", "logpath.test", 404,
               "GET /café x"},
        Logged{"MethodNotAllowed", "DELETE", "/devices", "log405.test", 405, "DELETE /devices"},
        Logged{"CleaningRedirect", "GET", "//controllers", "log301.test", 301, "GET //controllers"},
        Logged{"HostAsReceived", "GET", "/nothing", "Example.TEST:8080", 404, "GET /nothing"},
        // A decoded line break or escape would let a client write lines of
        // its own (forged ones) or drive the operator's terminal.
        Logged{"ControlBytesEscaped", "GET", "/x%0A%5Bmiddleware%5D%20forged%0D%1B%5B2J%7F",
               "logctl.test", 404, R"(GET /x\\x0a\[middleware\] forged\\x0d\\x1b\[2J\\x7f)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Middleware, ARequestWithoutHostIsLoggedWithAnEmptyHost) {
  Http http;
  // HTTP/1.0 is used because HTTP/1.1 requires a Host header.
  http.sendRaw("GET /no-host-here HTTP/1.0\r\n\r\n");
  EXPECT_EQ(http.readResponse().status, 404);
  // With no host to search for, the wait goes by the path. The newline in it makes sure that the
  // line is complete.
  ASSERT_TRUE(server_->waitForOutput("GET /no-host-here\n", kTimeout, Server::Output::Stdout));
  EXPECT_TRUE(std::regex_search(server_->stdoutText(), logLine(404, "", "GET /no-host-here\n")));
}

TEST_F(Middleware, AFeedIsLoggedOnlyWhenItEndsAfterItsFailedWrite) {
  const std::string host = "feed.test";
  auto ws = WebSocket::connect("/noti", {{"Host", host}});
  ASSERT_TRUE(ws.upgraded());
  // Requests after it are logged while it lives; it is not.
  ASSERT_EQ(get("/nothing", {{"Host", "during-feed.test"}}).status, 404);
  ASSERT_TRUE(waitForLog("during-feed.test"));
  // The later request's line is already out, so the missing feed line is not just a slow log.
  EXPECT_TRUE(logLines(host).empty());

  // Standard error is shared by the suite; only what is added from here on belongs to this feed.
  const auto errBefore = server_->stderrText().size();
  ws.close();
  // The first write after the close may still be taken by the kernel; the
  // feed ends at the first one that fails.
  bool logged = false;
  // Each PUT makes the server write to its feeds. With at most 20 rounds of 250ms, the waits for
  // the log end after about 5 seconds.
  for (int i = 0; i < 20 && !logged; ++i) {
    ASSERT_EQ(put("/services", R"({"name":"nobody"})").status, 200);
    logged = waitForLog(host, 250ms);
  }
  ASSERT_TRUE(logged);
  auto lines = logLines(host);
  ASSERT_EQ(lines.size(), 1u);
  // The line carries 400 although the upgrade succeeded, as the feed ended with a failed write.
  EXPECT_TRUE(std::regex_match(lines[0], logLine(400, host, "GET /noti"))) << lines[0];
  // The failed write was logged on standard error.
  const auto err = server_->stderrText().substr(errBefore);
  EXPECT_TRUE(std::regex_search(err, std::regex(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+)")))
      << err;
}

}  // namespace
}  // namespace e2e
