/*
 * Checks the static file stage in two layers. First the parsers behind it run on tables of text:
 * byte ranges, HTTP dates and MIME types. Then fake requests go through StaticFiles over a real
 * temporary directory, built once for the suite with fixed file times, and the tests compare
 * status, headers and body. A stage that does not answer calls next, which the fixture records in
 * nextCalled. The last test puts the stage into the full chain in front of a route. As the
 * directory is shared, a test that adds entries has to remove them.
 */
#include "web/static/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fakes.hpp"
#include "web/middleware/chain.hpp"
#include "web/static/mime.hpp"

namespace web {
namespace {

namespace fs = std::filesystem;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::runTask;
using Kind = RangeRequest::Kind;

// ---- pure parsers ----

struct RangeCase {
  const char* header;
  std::int64_t size;
  Kind kind;
  // Start and length, not start and end: bytes=5- of 20 gives {5, 15}.
  std::vector<ByteRange> ranges;
};

TEST(ParseRangeTest, Table) {
  // A range past the end is cut: 10-100 of 20 bytes keeps 10. Ranges that start beyond the end are
  // dropped, and only when none is left is the result Unsatisfiable. A syntax error wins over
  // that, so 30-40,x is Invalid. Whole means the header is to be ignored, as for another unit or
  // for 0-15,5-19, whose 16 + 15 = 31 bytes exceed 20.
  const RangeCase cases[] = {
      {"", 20, Kind::Whole, {}},
      {"bytes=0-4", 20, Kind::Ranges, {{0, 5}}},
      {"Bytes=0-4", 20, Kind::Ranges, {{0, 5}}},
      {"bytes=5-", 20, Kind::Ranges, {{5, 15}}},
      {"bytes=-5", 20, Kind::Ranges, {{15, 5}}},
      {"bytes=-50", 20, Kind::Ranges, {{0, 20}}},
      {"bytes=10-100", 20, Kind::Ranges, {{10, 10}}},
      {"bytes=19-19", 20, Kind::Ranges, {{19, 1}}},
      {"bytes=0-0,-1", 20, Kind::Ranges, {{0, 1}, {19, 1}}},
      {"bytes= 1-2 , 4-5", 20, Kind::Ranges, {{1, 2}, {4, 2}}},
      {"bytes=1-2,,4-5,", 20, Kind::Ranges, {{1, 2}, {4, 2}}},
      {"bytes=20-,0-0", 20, Kind::Ranges, {{0, 1}}},
      {"bytes=0-99999999999999999999999", 20, Kind::Ranges, {{0, 20}}},
      {"bytes=20-", 20, Kind::Unsatisfiable, {}},
      {"bytes=20-30,40-", 20, Kind::Unsatisfiable, {}},
      {"bytes=-0", 20, Kind::Unsatisfiable, {}},
      {"bytes=99999999999999999999-", 20, Kind::Unsatisfiable, {}},
      {"bytes=0-", 0, Kind::Unsatisfiable, {}},
      {"bytes=-5", 0, Kind::Unsatisfiable, {}},
      {"bytes=5-4", 20, Kind::Invalid, {}},
      {"bytes=abc", 20, Kind::Invalid, {}},
      {"bytes=1-x", 20, Kind::Invalid, {}},
      {"bytes=--1", 20, Kind::Invalid, {}},
      {"bytes=-", 20, Kind::Invalid, {}},
      {"bytes=+1-2", 20, Kind::Invalid, {}},
      {"bytes=", 20, Kind::Invalid, {}},
      {"bytes=,", 20, Kind::Invalid, {}},
      {"bytes", 20, Kind::Invalid, {}},
      {"bytes=0-1,x", 20, Kind::Invalid, {}},
      {"bytes=30-40,x", 20, Kind::Invalid, {}},
      {"items=0-1", 20, Kind::Whole, {}},
      {"0-1", 20, Kind::Whole, {}},
      // Longer together than the content: ignored.
      {"bytes=0-15,5-19", 20, Kind::Whole, {}},
      {"bytes=0-,0-", 20, Kind::Whole, {}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.header);
    RangeRequest r = parseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.ranges, c.ranges);
  }
}

TEST(ParseRangeTest, TooManyPartsAreIgnored) {
  auto header = [](int parts) {
    std::string h = "bytes=";
    // One-byte ranges at even offsets, 0-0,2-2,4-4, do not touch, and they stay inside 1000 bytes
    // while kMaxRanges is below 500. So the count alone decides; the comma at the end makes an
    // empty item, which is allowed.
    for (int i = 0; i < parts; ++i) h += std::to_string(i * 2) + "-" + std::to_string(i * 2) + ",";
    return h;
  };
  RangeRequest atLimit = parseRange(header(static_cast<int>(kMaxRanges)), 1000);
  EXPECT_EQ(atLimit.kind, Kind::Ranges);
  EXPECT_EQ(atLimit.ranges.size(), kMaxRanges);
  RangeRequest over = parseRange(header(static_cast<int>(kMaxRanges) + 1), 1000);
  EXPECT_EQ(over.kind, Kind::Whole);
  EXPECT_TRUE(over.ranges.empty());
}

TEST(HttpDateTest, ParsesTheThreeForms) {
  // Two-digit years turn at 70: 70 means 1970 and gives 0, while 69 means 2069 and gives
  // 3124224000. Names match in either case, but the zone and the end of the text are exact, and
  // the day has to exist in that month and year.
  struct Case {
    const char* text;
    // nullopt means the text is no date, which keeps it apart from 0, the valid value of the
    // epoch.
    std::optional<std::int64_t> value;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Tuesday, 01-Jan-69 00:00:00 GMT", 3124224000},
      {"sun, 06 nov 1994 08:49:37 GMT", 784111777},
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Thu, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Sun, 31 Apr 1994 00:00:00 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.value) << c.text;
}

TEST(HttpDateTest, FormatsImfFixdate) {
  // -1 needs rounding down to the day before, as plain division would give day 0; the last row is
  // the final second with a four-digit year.
  struct Case {
    std::int64_t value;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
      {1600000000, "Sun, 13 Sep 2020 12:26:40 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatHttpDate(c.value), c.text);
    EXPECT_EQ(parseHttpDate(formatHttpDate(c.value)), c.value);
  }
}

// Lookup ignores case and gives an empty string for an unknown extension. fileExtension keeps the
// case and looks at the last segment only, so the dot in /a.d/devices does not count.
TEST(MimeTest, ExtensionTable) {
  EXPECT_EQ(mimeTypeByExtension("html"), "text/html; charset=utf-8");
  EXPECT_EQ(mimeTypeByExtension("HTM"), "text/html; charset=utf-8");
  EXPECT_EQ(mimeTypeByExtension("js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mimeTypeByExtension("css"), "text/css; charset=utf-8");
  EXPECT_EQ(mimeTypeByExtension("json"), "application/json");
  EXPECT_EQ(mimeTypeByExtension("svg"), "image/svg+xml");
  EXPECT_EQ(mimeTypeByExtension("png"), "image/png");
  EXPECT_EQ(mimeTypeByExtension("woff2"), "font/woff2");
  EXPECT_EQ(mimeTypeByExtension("wasm"), "application/wasm");
  EXPECT_EQ(mimeTypeByExtension(""), "");
  EXPECT_EQ(mimeTypeByExtension("no-such-extension-here"), "");
  EXPECT_EQ(fileExtension("/a/b.c/index.HTML"), "HTML");
  EXPECT_EQ(fileExtension("/a.d/devices"), "");
  EXPECT_EQ(fileExtension("/archive.tar.gz"), "gz");
}

// ---- the stage over a real directory ----

constexpr std::int64_t kMtime = 1600000000;
// kMtime written as an HTTP date; the two must change together. The conditional tests also spell
// out the seconds just before and after it.
constexpr const char* kMtimeText = "Sun, 13 Sep 2020 12:26:40 GMT";

// root and big belong to the suite, not to one test: they are allocated in SetUpTestSuite and
// deleted in TearDownTestSuite, so a test must not replace or free them.
class StaticFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/ym-static-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = new std::string(tmpl);
    fs::path pub = fs::path(*root) / "public";
    fs::create_directories(pub / "js");
    // Two directories without a usable index: sub has none, and in idxdir the name index.html is
    // itself a directory.
    fs::create_directories(pub / "sub");
    fs::create_directories(pub / "idxdir" / "index.html");
    // The literal is split because \xA9 followed by e would be read as one longer hex escape.
    fs::create_directories(pub /
                           "donn\xC3\xA9"
                           "es");
    put(pub / "index.html", "<html>home</html>\n");
    put(pub / "js" / "index.html", "<html>js</html>\n");
    put(pub / "js" / "app.js", "console.log(1);\n");
    put(pub / "devices", "plain device list\n");
    put(pub / "letters.txt", "abcdefghijklmnopqrst");
    put(pub / "empty.txt", "");
    big = new std::string();
    // Counting numbers rather than one repeated byte, so that lost or swapped chunks show up. The
    // loop stops at 102410 bytes, the first size it reaches that is not under 102407.
    for (int i = 0; big->size() < 100 * 1024 + 7; ++i) *big += std::to_string(i) + ",";
    put(pub / "bigfile", *big);
    // Lies beside public, not in it: the bait for the requests that try to climb out.
    put(fs::path(*root) / "secret.txt", "top secret");
  }

  static void TearDownTestSuite() {
    fs::remove_all(*root);
    delete root;
    delete big;
  }

  static void put(const fs::path& p, const std::string& content) {
    // The temporary stream closes the file at the end of this statement. The time is set after
    // that, since a later write would move it again.
    std::ofstream(p, std::ios::binary) << content;
    struct timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  static std::string publicDir() { return *root + "/public"; }

  // Runs one request through a new StaticFiles, so nothing learned in an earlier call can affect
  // it. nextCalled describes the latest call and has to be read before the next one.
  FakeResponse serve(const std::string& method, const std::string& target,
                     FakeRequest::Fields headers = {}) {
    FakeRequest request(method, target, std::move(headers));
    FakeResponse response;
    StaticFiles files(publicDir());
    nextCalled = false;
    Next next = [this]() -> boost::asio::awaitable<void> {
      nextCalled = true;
      co_return;
    };
    runTask(files.serve(request, response, next));
    return response;
  }

  static std::string* root;
  static std::string* big;
  bool nextCalled = false;
};

std::string* StaticFilesTest::root = nullptr;
std::string* StaticFilesTest::big = nullptr;

// Empty and dot segments are folded before the lookup: /x/../index.html is served although x does
// not exist. The query plays no part, and devices, which has no extension, still gets a text type.
TEST_F(StaticFilesTest, ServesFilesWithTheirHeaders) {
  struct Case {
    const char* target;
    const char* body;
    const char* type;
  } cases[] = {
      {"/", "<html>home</html>\n", "text/html; charset=utf-8"},
      {"/index.html", "<html>home</html>\n", "text/html; charset=utf-8"},
      {"//index.html", "<html>home</html>\n", "text/html; charset=utf-8"},
      {"/x/../index.html", "<html>home</html>\n", "text/html; charset=utf-8"},
      {"/./js/./app.js", "console.log(1);\n", "text/javascript; charset=utf-8"},
      {"/js/", "<html>js</html>\n", "text/html; charset=utf-8"},
      {"/%6As/app.js?v=3", "console.log(1);\n", "text/javascript; charset=utf-8"},
      {"/devices", "plain device list\n", "text/plain; charset=utf-8"},
      {"/index.html/", "<html>home</html>\n", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    FakeResponse r = serve("GET", c.target);
    EXPECT_FALSE(nextCalled);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.sent("Content-Type"), c.type);
    EXPECT_EQ(r.sent("Last-Modified"), kMtimeText);
    EXPECT_EQ(r.sent("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.sent("Content-Length"), std::to_string(std::string(c.body).size()));
  }
}

TEST_F(StaticFilesTest, HeadHasTheHeadersButNoBody) {
  FakeResponse r = serve("HEAD", "/letters.txt");
  EXPECT_FALSE(nextCalled);
  EXPECT_EQ(r.finalStatus(), 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers().get("Content-Length"), "20");
  EXPECT_EQ(r.headers().get("Content-Type"), "text/plain; charset=utf-8");
}

// The target is normalised and encoded again before the slash is added, and the query is dropped.
// Folding //js matters: a Location of //js/ would be read by a client as a host named js.
TEST_F(StaticFilesTest, DirectoryWithoutSlashIsRedirected) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  } cases[] = {
      {"GET", "/js", "/js/"},
      {"GET", "/js?x=1", "/js/"},
      {"GET", "//js", "/js/"},
      {"GET", "/x/../js", "/js/"},
      {"GET", "/donn%C3%A9es", "/donn%C3%A9es/"},
      {"HEAD", "/js", "/js/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    FakeResponse r = serve(c.method, c.target);
    EXPECT_FALSE(nextCalled);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers().get("Location"), c.location);
    EXPECT_EQ(r.headers().get("Content-Type"), "text/html; charset=utf-8");
    const std::string link = std::string("<a href=\"") + c.location + "\">Found</a>.\n\n";
    if (std::string(c.method) == "GET") {
      EXPECT_EQ(r.body, link);
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.headers().get("Content-Length"), std::to_string(link.size()));
    }
  }
}

// Passing on means that nothing was written: status stays 0 and the body empty. Methods match by
// exact case, so get is not GET. With %00 in it, a name handed to a C call would end at
// letters.txt, hence that row.
TEST_F(StaticFilesTest, OtherRequestsGoOnToTheNextStage) {
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {
      {"POST", "/index.html"},
      {"PUT", "/devices"},
      {"get", "/index.html"},
      {"GET", "/missing"},
      {"GET", "/sub/"},
      {"GET", "/idxdir/"},
      {"GET", "/letters.txt%00.html"},
      // Ways out of the directory, each naming a file that exists one level up.
      {"GET", "/../secret.txt"},
      {"GET", "/%2e%2e/secret.txt"},
      {"GET", "/..%2fsecret.txt"},
      {"GET", "/%2e%2e%2fsecret.txt"},
      {"GET", "/js/..%2f..%2fsecret.txt"},
      {"GET", "/js/%2E%2E/%2E%2E/secret.txt"},
      {"GET", "..%2Fsecret.txt"},
  };
  // Without this file the climbing requests would pass the test merely because nothing is there.
  ASSERT_TRUE(fs::exists(fs::path(publicDir()) / ".." / "secret.txt"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    FakeResponse r = serve(c.method, c.target);
    EXPECT_TRUE(nextCalled);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "");
  }
}

// The directory is the deployment's: a symbolic link placed in it is
// followed wherever it points, and a dangling one is no file. Only what is
// linked is reachable; dot segments still cannot leave through a link.
TEST_F(StaticFilesTest, SymbolicLinksInTheDirectoryAreFollowed) {
  const fs::path pub = publicDir();
  fs::create_symlink(fs::path(*root) / "secret.txt", pub / "linked.txt");
  fs::create_directory_symlink(*root, pub / "up");
  fs::create_symlink(pub / "no-such-file", pub / "dangling.txt");
  struct Case {
    const char* target;
    bool served;
    const char* body;
  } cases[] = {
      {"/linked.txt", true, "top secret"}, {"/up/secret.txt", true, "top secret"},
      {"/up/../secret.txt", false, ""},    {"/up/%2e%2e/secret.txt", false, ""},
      {"/dangling.txt", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    FakeResponse r = serve("GET", c.target);
    EXPECT_EQ(nextCalled, !c.served);
    EXPECT_EQ(r.body, c.body);
  }
  // remove takes away the link and not what it points to, so the parent directory behind up
  // survives for the tests that follow.
  fs::remove(pub / "linked.txt");
  fs::remove(pub / "up");
  fs::remove(pub / "dangling.txt");
}

TEST_F(StaticFilesTest, MissingDirectoryGoesOnToTheNextStage) {
  FakeRequest request("GET", "/");
  FakeResponse response;
  StaticFiles files(*root + "/no-public-here");
  bool called = false;
  Next next = [&called]() -> boost::asio::awaitable<void> {
    called = true;
    co_return;
  };
  runTask(files.serve(request, response, next));
  EXPECT_TRUE(called);
  EXPECT_EQ(response.status, 0);
}

// Ends are inclusive: 2-5 is 4 bytes, and -3 of 20 starts at 17. In the last row 50-60 is dropped,
// and the one range left is sent plainly, not as multipart.
TEST_F(StaticFilesTest, SingleRanges) {
  struct Case {
    const char* range;
    const char* body;
    const char* contentRange;
  } cases[] = {
      {"bytes=2-5", "cdef", "bytes 2-5/20"},
      {"bytes=-3", "rst", "bytes 17-19/20"},
      {"bytes=18-", "st", "bytes 18-19/20"},
      {"bytes=0-1000", "abcdefghijklmnopqrst", "bytes 0-19/20"},
      {"bytes=50-60,3-3", "d", "bytes 3-3/20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    FakeResponse r = serve("GET", "/letters.txt", {{"Range", c.range}});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.sent("Content-Range"), c.contentRange);
    EXPECT_EQ(r.sent("Content-Length"), std::to_string(std::string(c.body).size()));
    EXPECT_EQ(r.sent("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(StaticFilesTest, MultipleRangesAreMultipart) {
  FakeResponse r = serve("GET", "/letters.txt", {{"Range", "bytes=0-1, 5-6,-2"}});
  ASSERT_EQ(r.status, 206);
  std::string type(r.sent("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary cannot be known beforehand, so it is taken from the header and the expected body
  // is built around it.
  std::string b = type.substr(prefix.size());
  EXPECT_GE(b.size(), 16u);
  std::string part = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  // A CRLF goes before each delimiter after the first, and the last delimiter ends in two more
  // dashes.
  std::string expected = "--" + b + "\r\nContent-Range: bytes 0-1/20\r\n" + part + "ab" + "\r\n--" +
                         b + "\r\nContent-Range: bytes 5-6/20\r\n" + part + "fg" + "\r\n--" + b +
                         "\r\nContent-Range: bytes 18-19/20\r\n" + part + "st" + "\r\n--" + b +
                         "--\r\n";
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.sent("Content-Length"), std::to_string(expected.size()));

  // A fresh boundary each time.
  FakeResponse again = serve("GET", "/letters.txt", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_NE(again.sent("Content-Type"), r.sent("Content-Type"));

  FakeResponse head = serve("HEAD", "/letters.txt", {{"Range", "bytes=0-1, 5-6,-2"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "");
  // HEAD draws its own boundary, so equal lengths also rely on boundaries having a fixed size.
  EXPECT_EQ(head.headers().get("Content-Length"), std::to_string(expected.size()));
}

// Both kinds of refusal give 416 and the file size in Content-Range; the body tells a range
// outside the file from one that is malformed. 7-3 counts as the second.
TEST_F(StaticFilesTest, RangesThatCannotBeMet) {
  struct Case {
    const char* range;
    int status;
    const char* body;
  } cases[] = {
      {"bytes=20-", 416, "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n"},
      {"bytes=7-3", 416, "invalid range\n"},
      {"bytes=abc", 416, "invalid range\n"},
      // Not worth answering in parts: the whole file.
      {"bytes=0-15,5-19", 200, "abcdefghijklmnopqrst"},
      {"pages=1-2", 200, "abcdefghijklmnopqrst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    FakeResponse r = serve("GET", "/letters.txt", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 416) {
      EXPECT_EQ(r.sent("Content-Range"), "bytes */20");
      EXPECT_EQ(r.sent("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_FALSE(r.headers().has("Content-Range"));
    }
  }
  // An empty file is sent whole whatever range is asked.
  FakeResponse empty = serve("GET", "/empty.txt", {{"Range", "bytes=0-10"}});
  // parseRange calls bytes=0- on 0 bytes Unsatisfiable, yet the stage answers 200 here and not
  // 416.
  EXPECT_EQ(empty.finalStatus(), 200);
  EXPECT_EQ(empty.headers().get("Content-Length"), "0");
}

TEST_F(StaticFilesTest, ConditionalRequests) {
  // The two dates lie one second either side of the file time. Equal times count as not modified,
  // and a date that does not parse is ignored. The star matches as the file exists, while the tag
  // "abc" matches nothing here. If-Unmodified-Since is judged before If-None-Match, so that pair
  // gives 412 and not 304.
  const std::string before = "Sun, 13 Sep 2020 12:26:39 GMT";
  const std::string after = "Sun, 13 Sep 2020 12:26:41 GMT";
  struct Case {
    FakeRequest::Fields headers;
    int status;
  } cases[] = {
      {{{"If-Modified-Since", kMtimeText}}, 304},
      {{{"If-Modified-Since", after}}, 304},
      {{{"If-Modified-Since", before}}, 200},
      {{{"If-Modified-Since", "yesterday"}}, 200},
      {{{"If-Unmodified-Since", before}}, 412},
      {{{"If-Unmodified-Since", kMtimeText}}, 200},
      {{{"If-Unmodified-Since", "garbage"}}, 200},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"abc\""}}, 200},
      // If-None-Match present: If-Modified-Since is not looked at.
      {{{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kMtimeText}}, 200},
      {{{"If-Match", "\"abc\""}}, 412},
      {{{"If-Match", "\"abc\", *"}}, 200},
      // If-Match decides; If-Unmodified-Since is not looked at.
      {{{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200},
      {{{"If-Unmodified-Since", before}, {"If-None-Match", "*"}}, 412},
      {{{"Range", "bytes=0-1"}, {"If-Range", kMtimeText}}, 206},
      {{{"Range", "bytes=0-1"}, {"If-Range", before}}, 200},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, 200},
      {{{"Range", "bytes=0-1"}, {"If-Range", "W/\"abc\""}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.front().first + ": " + c.headers.front().second);
    FakeResponse r = serve("GET", "/letters.txt", c.headers);
    EXPECT_EQ(r.finalStatus(), c.status);
    EXPECT_EQ(r.headers().get("Last-Modified"), kMtimeText);
    if (c.status == 304 || c.status == 412) {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.headers().has("Content-Type"));
      EXPECT_FALSE(r.headers().has("Content-Length"));
    } else if (c.status == 200) {
      EXPECT_EQ(r.body, "abcdefghijklmnopqrst");
    } else {
      // This is the 206 row: the If-Range date equals the file time, so the range still applies.
      // With the older date or a tag the whole file is sent.
      EXPECT_EQ(r.body, "ab");
    }
  }
  FakeResponse head = serve("HEAD", "/letters.txt", {{"If-Modified-Since", kMtimeText}});
  EXPECT_EQ(head.status, 304);
}

TEST_F(StaticFilesTest, LargeFilesAreStreamedInChunks) {
  FakeResponse r = serve("GET", "/bigfile");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, *big);
  EXPECT_EQ(r.sent("Content-Length"), std::to_string(big->size()));
  EXPECT_EQ(r.sent("Content-Type"), "text/plain; charset=utf-8");
  // The bounds require several writes: with pieces of 32 KiB, 102410 bytes would make three full
  // ones and a rest of 4106.
  EXPECT_GE(r.writes, 4);
  EXPECT_GE(r.flushes, 3);

  FakeResponse part = serve("GET", "/bigfile", {{"Range", "bytes=30000-70000"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, big->substr(30000, 40001));
}

TEST_F(StaticFilesTest, AFileWinsOverTheRouteInTheChain) {
  // The chain's directory is relative to the working directory; an absolute
  // one works the same and leaves the test's working directory alone.
  bool routeRan = false;
  Handler chain = middlewareChain(
      [&routeRan](Request&, Response& response) -> boost::asio::awaitable<void> {
        routeRan = true;
        co_await response.write("[]\n");
      },
      staticFiles(publicDir()));
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    routeRan = false;
    FakeRequest request(method, "/devices");
    FakeResponse response;
    // Has to exist before the chain runs, as the log line goes to standard output during the
    // request.
    testing::StdoutCapture capture;
    runTask(chain(request, response));
    std::string out = capture.text();
    bool isGet = std::string(method) == "GET";
    EXPECT_EQ(routeRan, !isGet);
    EXPECT_EQ(response.body, isGet ? "plain device list\n" : "[]\n");
    // The log shows 200 in both cases; the route sets no status itself, so its write implies it.
    EXPECT_NE(out.find(" | 200 | "), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace web
