// The spine of the server against the real binary: routing answers that need
// no handler, the store's schema on disk, and the start-up failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "support/e2e.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// SQLite keeps the text of each CREATE statement, so these strings must match the server's down to
// spaces and backticks. The order here is free, because the comparisons with this list ignore it.
const std::vector<std::string> kSchema = {
    "CREATE TABLE `devices` (`id` integer,`created_at` datetime,`updated_at` datetime,"
    "`deleted_at` datetime,`did` text,`dname` text,`type` text,`cid` text,`sid` text,"
    "`sname` text,PRIMARY KEY (`id`))",
    "CREATE UNIQUE INDEX `idx_devices_d_id` ON `devices`(`did`)",
    "CREATE INDEX `idx_devices_deleted_at` ON `devices`(`deleted_at`)",
    "CREATE TABLE `controllers` (`id` integer,`created_at` datetime,`updated_at` datetime,"
    "`deleted_at` datetime,`cid` text,`cname` text,`key` text,PRIMARY KEY (`id`))",
    "CREATE UNIQUE INDEX `idx_controllers_c_id` ON `controllers`(`cid`)",
    "CREATE INDEX `idx_controllers_deleted_at` ON `controllers`(`deleted_at`)",
    "CREATE TABLE `services` (`id` integer,`created_at` datetime,`updated_at` datetime,"
    "`deleted_at` datetime,`sname` text,`sid` text,`ndevs` integer,`addr` text,"
    "PRIMARY KEY (`id`))",
    "CREATE INDEX `idx_services_deleted_at` ON `services`(`deleted_at`)",
};

// Yields one entry per table and index. The integer primary keys are SQLite's own row ids and need
// no automatic index, which would otherwise appear as a row with NULL in place of a statement.
std::vector<std::string> schemaOf(const std::string& db) {
  return sqlRows(db, "SELECT sql FROM sqlite_master;");
}

// ---- Routing answers made by the route table itself ----

struct RouteCase {
  const char* name;
  std::string method;
  std::string target;
  int status;
  std::optional<std::string> location;  // nullopt: no Location header
  std::string body;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.method << " " << c.target; }

// One server in a fresh directory for the whole suite.
class Running : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<Server>();
    server_->start();
    // The result is kept rather than checked here. Each test asserts it first, so a server that
    // never came up is reported as that and not as a string of connection errors.
    ready_ = server_->waitReady();
  }
  static void TearDownTestSuite() { server_.reset(); }

  static inline std::unique_ptr<Server> server_;
  static inline bool ready_ = false;
};

// As a suite of its own this gets its own server from the inherited SetUpTestSuite, as Garbage
// does.
class Routing : public Running, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Routing, AnswersWithoutAHandler) {
  ASSERT_TRUE(ready_);
  const auto& c = GetParam();
  // Only a POST carries a body. The expected answers do not depend on it, since the path and
  // method alone decide them.
  auto r = fetch(c.method, c.target, {}, c.method == "POST" ? "{\"cid\":\"x\"}" : "");
  EXPECT_EQ(r.status, c.status);
  // The header is fetched as an optional, so a case with nullopt passes only if Location is
  // absent, not merely empty.
  EXPECT_EQ(r.headers.get("Location"), c.location);
  EXPECT_EQ(r.body, c.body);
  EXPECT_FALSE(r.headers.has("Allow"));
}

const std::string kNotFound = "404 page not found\n";

// The path is cleaned before it is matched: /services/abc/../def?x=1 redirects to
// /services/def?x=1 with its query kept. A known path with an unserved method gives 405 with no
// body, an unknown path 404 with the text. Methods compare with case, so "get" is unserved.
INSTANTIATE_TEST_SUITE_P(
    Spine, Routing,
    ::testing::Values(
        RouteCase{"DoubleSlashIsCleaned", "POST", "//devices", 301, "/devices", ""},
        RouteCase{"DotDotIsCleanedQueryKept", "GET", "/services/abc/../def?x=1", 301,
                  "/services/def?x=1", ""},
        RouteCase{"DotSegmentOfAnyMethod", "DELETE", "/./controllers", 301, "/controllers", ""},
        RouteCase{"UnknownPath", "GET", "/nothing-here", 404, std::nullopt, kNotFound},
        RouteCase{"TrailingSlashIsAnotherPath", "GET", "/controllers/", 404, std::nullopt,
                  kNotFound},
        RouteCase{"DeleteOfDevices", "DELETE", "/devices", 405, std::nullopt, ""},
        RouteCase{"LowerCaseMethod", "get", "/devices", 405, std::nullopt, ""},
        RouteCase{"OptionsOfControllers", "OPTIONS", "/controllers", 405, std::nullopt, ""},
        RouteCase{"PatchOfServices", "PATCH", "/services", 405, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Running, NotFoundIsPlainTextNotSniffed) {
  ASSERT_TRUE(ready_);
  auto r = get("/nothing-here");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, kNotFound);
}

TEST_F(Running, RedirectLeavesTheConnectionUsable) {
  ASSERT_TRUE(ready_);
  Http http;
  // The body matters: if the server left it unread on the connection, its bytes would be taken for
  // the start of the next request, and the 404 below would not come.
  auto moved = http.request("POST", "//devices", {}, "{\"cid\":\"x\",\"dname\":\"d\"}");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.body, "");
  EXPECT_EQ(http.request("GET", "/nothing-here").status, 404);
}

// ---- Malformed and oversized requests ----

TEST_F(Running, OversizedHeaderIs431AndTheServerGoesOn) {
  ASSERT_TRUE(ready_);
  {
    Http http;
    // 2 << 20 is 2,097,152 bytes of header value, about twice the size that the next test shows to
    // be accepted.
    std::string request = "GET /nothing-here HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nX-Big: " +
                          std::string(2 << 20, 'a') + "\r\n\r\n";
    // The server may answer and stop reading before all of this is sent, so a plain send of the
    // whole request could fail before the answer is read.
    http.sendRawUntilAnswered(request);
    EXPECT_EQ(http.readResponse().status, 431);
  }
  EXPECT_EQ(get("/nothing-here").status, 404);
}

TEST_F(Running, HeaderBlockJustUnderTheLimitIsServed) {
  ASSERT_TRUE(ready_);
  std::string head = "GET /nothing-here HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nX-Big: \r\n\r\n";
  // Comes to 1,048,576 + 4,096 - 64 = 1,052,608 bytes for the whole block, request line and blank
  // line included.
  std::size_t size = (1 << 20) + 4096 - 64;
  Http http;
  // Takes off the last 4 bytes (the end of X-Big's line and the blank line), pads the value and
  // puts them back. The filler is size minus the head's length, so the total comes out at exactly
  // size.
  http.sendRaw(head.substr(0, head.size() - 4) + std::string(size - head.size(), 'a') + "\r\n\r\n");
  EXPECT_EQ(http.readResponse().status, 404);
}

struct GarbageCase {
  const char* name;
  std::string bytes;
};

void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.name; }

class Garbage : public Running, public ::testing::WithParamInterface<GarbageCase> {};

TEST_P(Garbage, Is400AndTheConnectionIsClosed) {
  ASSERT_TRUE(ready_);
  Http http;
  http.sendRaw(GetParam().bytes);
  EXPECT_EQ(http.readResponse().status, 400);
  // After bytes it cannot parse, the server has no way to tell where a next request would begin,
  // so the connection must not be reused. The request after this goes over a new one.
  EXPECT_TRUE(http.waitClosed());
  EXPECT_EQ(get("/nothing-here").status, 404);
}

// The binary case passes its length of 10 explicitly, because its fourth byte is a NUL, and a
// string built from the bare literal would stop there.
INSTANTIATE_TEST_SUITE_P(
    Spine, Garbage,
    ::testing::Values(
        GarbageCase{"BinaryBytes", std::string("\x16\x03\x01\x00\xa5\x01\r\n\r\n", 10)},
        GarbageCase{"NoVersion", "GET /devices\r\n\r\n"},
        GarbageCase{"HeaderWithoutColon", "GET /devices HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The store's schema on disk ----

TEST(Store, FreshDirectoryGetsExactlyTheSchemaAndASecondStartKeepsIt) {
  TempDir dir;
  auto db = joinPath(dir.path(), "dump.db");
  std::vector<std::string> first;
  std::string version;
  {
    // The inner block ends this server before the second one starts in the same directory, as both
    // need the same port and file.
    Server server({.dir = dir.path()});
    server.start();
    ASSERT_TRUE(server.waitReady());
    ASSERT_TRUE(fileExists(db));
    first = schemaOf(db);
    EXPECT_THAT(first, UnorderedElementsAreArray(kSchema));
    // Tables in the order devices, controllers, services.
    EXPECT_THAT(sqlRows(db, "SELECT name FROM sqlite_master WHERE type = 'table';"),
                ::testing::ElementsAre("devices", "controllers", "services"));
    // SQLite raises this number on each change to the schema. An equal value after the second
    // start shows that nothing was altered, which equal statements alone would not: a table
    // dropped and made again the same way would look alike.
    version = sqlQuery(db, "PRAGMA schema_version;");
  }
  Server again({.dir = dir.path()});
  again.start();
  ASSERT_TRUE(again.waitReady());
  EXPECT_EQ(schemaOf(db), first);
  EXPECT_EQ(sqlQuery(db, "PRAGMA schema_version;"), version);
}

TEST(Store, MissingColumnIsAddedAndRowsKeepTheirValues) {
  TempDir dir;
  auto db = joinPath(dir.path(), "dump.db");
  // Lays down an older store before the server starts: a controllers table without the key column,
  // with no indexes, and one row. The time stamps carry an offset and a fraction so that any
  // rewriting of them would show.
  sqlQuery(db,
           "CREATE TABLE `controllers` (`id` integer,`created_at` datetime,`updated_at` datetime,"
           "`deleted_at` datetime,`cid` text,`cname` text,PRIMARY KEY (`id`));"
           "INSERT INTO controllers VALUES (7, '2024-01-02 03:04:05.5+09:00',"
           " '2024-01-02 03:04:06+09:00', NULL, 'c-1', 'first');");
  Server server({.dir = dir.path()});
  server.start();
  ASSERT_TRUE(server.waitReady());

  // table_info spells standard type names in upper case; the declared text
  // is in the table's statement.
  EXPECT_THAT(sqlRows(db, "SELECT name, lower(type) FROM pragma_table_info('controllers');"),
              ::testing::ElementsAre("id|integer", "created_at|datetime", "updated_at|datetime",
                                     "deleted_at|datetime", "cid|text", "cname|text", "key|text"));
  EXPECT_THAT(sqlQuery(db, "SELECT sql FROM sqlite_master WHERE name = 'controllers';"),
              HasSubstr("`key` text"));
  // The stamps must come back as the same text, with neither the .5 nor the +09:00 normalised
  // away. IS NULL yields 1 when true, so the two 1s stand for an unset deleted_at and for the new
  // key column, empty in the old row.
  EXPECT_THAT(sqlRows(db,
                      "SELECT id, created_at, updated_at, deleted_at IS NULL, cid, cname,"
                      " key IS NULL FROM controllers;"),
              ::testing::ElementsAre(
                  "7|2024-01-02 03:04:05.5+09:00|2024-01-02 03:04:06+09:00|1|c-1|first|1"));
  // The table's indexes and the other tables are made too.
  EXPECT_THAT(sqlRows(db,
                      "SELECT name FROM sqlite_master WHERE tbl_name = 'controllers'"
                      " AND type = 'index' ORDER BY name;"),
              ::testing::ElementsAre("idx_controllers_c_id", "idx_controllers_deleted_at"));
  EXPECT_THAT(sqlRows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"),
              ::testing::ElementsAre("controllers", "devices", "services"));
}

// ---- Start-up failures ----

TEST(StartUp, PortInUseEndsWithStatus2AfterTheStoreIsMade) {
  // Takes the port before the server starts and holds it until the test ends, so the server cannot
  // bind it.
  Listener taken(kPort);
  Server server({.portBusyOnPurpose = true});
  server.start();
  EXPECT_EQ(server.waitExit(10s), 2);
  auto err = server.stderrText();
  EXPECT_THAT(err, HasSubstr("listen"));
  EXPECT_THAT(err, HasSubstr("tcp"));
  EXPECT_THAT(err, HasSubstr(":3000"));
  // The file and its full schema are there although the server never served a request, which fixes
  // the order at start-up: store first, then the port.
  ASSERT_TRUE(fileExists(server.path("dump.db")));
  EXPECT_THAT(schemaOf(server.path("dump.db")), UnorderedElementsAreArray(kSchema));
}

TEST(StartUp, StoreThatCannotBeOpenedEndsWithStatus2AndNothingListens) {
  TempDir dir;
  // A directory in the file's place fails for root too.
  ASSERT_EQ(::mkdir(dir.file("dump.db").c_str(), 0755), 0);
  Server server({.dir = dir.path()});
  server.start();
  // Must come before waitExit: it watches the port for as long as the process lives. By the time
  // it returns the process should have ended, so a wait of 0 ms is enough to collect the status.
  const bool listened = server.listenedBeforeExit(10s);
  EXPECT_EQ(server.waitExit(0ms), 2);
  EXPECT_FALSE(listened);
  // The failure is reported on both streams: a tagged error line on stdout and SQLite's own
  // message on stderr.
  EXPECT_THAT(server.stdoutText(), HasSubstr("[error] "));
  EXPECT_THAT(server.stdoutText(), HasSubstr("failed to initialize database, got error "));
  EXPECT_THAT(server.stderrText(), HasSubstr("unable to open database file"));
}

}  // namespace
}  // namespace e2e
