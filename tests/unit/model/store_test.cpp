/*
 * Exercises the SQLite store behind DBHandler by driving its methods and then judging the result
 * from three sides: the returned values, the rows in the file, and the text written to stdout.
 * StoreTest gives its tests a store on a file in their own temporary directory. RawDb is a second
 * connection to that file; it plants rows the store would not write itself, reads back what was
 * stored, and holds locks. StdoutCapture collects the store's log entries and prints, and has to
 * be finished before its text can be compared. Soft deletion runs through many of the cases: a row
 * with a non-NULL deleted_at stays in the file but is left out of lists, lookups and counts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../sqlite/test_support.hpp"
#include "base/time.hpp"
#include "model/handler.hpp"
#include "model/interface.hpp"

namespace {

using model::Controller;
using model::DBHandler;
using model::Device;
using model::Service;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using testsupport::RawDb;
using testsupport::StdoutCapture;
using testsupport::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// Matches a random (version 4) UUID in lower case: the third group has to start with 4 and the
// fourth with 8, 9, a or b.
const char* const kUuidRegex =
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Expected rows of sqlite_master as type, name and SQL text. SQLite keeps the wording of a CREATE
// statement, so the comparison covers backticks, spacing and column order too; a harmless-looking
// change to a statement in the store has to be repeated here. There is no entry for the primary
// keys, because an integer primary key is the rowid itself and gets no index of its own.
const std::set<std::vector<std::string>> kSchema = {
    {"table", "devices",
     "CREATE TABLE `devices` (`id` integer,`created_at` datetime,`updated_at` datetime,"
     "`deleted_at` datetime,`did` text,`dname` text,`type` text,`cid` text,`sid` text,"
     "`sname` text,PRIMARY KEY (`id`))"},
    {"index", "idx_devices_d_id", "CREATE UNIQUE INDEX `idx_devices_d_id` ON `devices`(`did`)"},
    {"index", "idx_devices_deleted_at",
     "CREATE INDEX `idx_devices_deleted_at` ON `devices`(`deleted_at`)"},
    {"table", "controllers",
     "CREATE TABLE `controllers` (`id` integer,`created_at` datetime,`updated_at` datetime,"
     "`deleted_at` datetime,`cid` text,`cname` text,`key` text,PRIMARY KEY (`id`))"},
    {"index", "idx_controllers_c_id",
     "CREATE UNIQUE INDEX `idx_controllers_c_id` ON `controllers`(`cid`)"},
    {"index", "idx_controllers_deleted_at",
     "CREATE INDEX `idx_controllers_deleted_at` ON `controllers`(`deleted_at`)"},
    {"table", "services",
     "CREATE TABLE `services` (`id` integer,`created_at` datetime,`updated_at` datetime,"
     "`deleted_at` datetime,`sname` text,`sid` text,`ndevs` integer,`addr` text,"
     "PRIMARY KEY (`id`))"},
    {"index", "idx_services_deleted_at",
     "CREATE INDEX `idx_services_deleted_at` ON `services`(`deleted_at`)"},
};

// Collects the rows in a set so that the order in which tables and indexes were created plays no
// part in the comparison.
std::set<std::vector<std::string>> schemaOf(RawDb& raw) {
  const Rows rows = raw.rows("SELECT type, name, sql FROM sqlite_master");
  return {rows.begin(), rows.end()};
}

// Turns a calendar date into Unix seconds. timegm reads the fields as UTC, so the machine's time
// zone has no influence, whereas mktime would apply it. utc(2021, 3, 4, 5, 6, 7) gives 1614834367.
std::int64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so March 2021 is stored as 121 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return ::timegm(&tm);
}

// Builds the time expected from a stored text with an offset. sec is already the UTC instant;
// offset, in seconds east of UTC, only says in which zone it is expressed. Callers therefore
// subtract the offset from the local clock time before they pass it in.
base::Time zoned(std::int64_t sec, std::int32_t nsec, std::int32_t offset) {
  base::Time t = base::fromUnix(sec, nsec);
  // An offset of zero leaves the value as fromUnix made it, so a stored +00:00 is expected to
  // equal plain UTC.
  if (offset != 0) {
    t.offset = offset;
    t.zone = nullptr;
  }
  return t;
}

// Owns the temporary directory, the database path and the open store. Tests that need another
// starting state close store_ with reset(), change or remove the file through RawDb, and call
// open() again.
class StoreTest : public testing::Test {
 protected:
  void SetUp() override { store_ = open(); }

  // Opens a store on path_ and keeps what the opening printed in opening_, which each call
  // overwrites. In "store_ = open()" the previous store is closed only after the new one is open,
  // so a test that must work on a closed file resets store_ first. A short busyTimeoutMs keeps the
  // lock tests quick.
  std::unique_ptr<DBHandler> open(int busyTimeoutMs = sqlite::kDefaultBusyTimeoutMs) {
    StdoutCapture out;
    auto [store, err] = model::newSqliteHandler(path_, busyTimeoutMs);
    EXPECT_FALSE(err) << err.text();
    opening_ = out.finish();
    // The move is required: a structured binding is not moved implicitly on return, and a
    // unique_ptr cannot be copied.
    return std::move(store);
  }

  // Leaves ID, SID and the three times at their defaults, so a test sees what AddDevice does with
  // unset fields. The did has to differ between devices of one test, since the table has a unique
  // index on it.
  Device device(const std::string& did, const std::string& sname) {
    Device d;
    d.DID = did;
    d.DName = "lamp";
    d.Type = "light";
    d.CID = "cid-1";
    d.SName = sname;
    return d;
  }

  // The order of these members matters. path_ is initialised from dir_, and store_ comes last so
  // that it is destroyed first, closing the database while the directory object still exists.
  TempDir dir_;
  std::string path_ = dir_.file("dump.db");
  std::string opening_;
  std::unique_ptr<DBHandler> store_;
};

// ---- Opening and schema ---------------------------------------------------------

TEST_F(StoreTest, FreshFileHoldsExactlyTheThreeTablesAndFiveIndexes) {
  // An empty text means that creating the schema logged no failure.
  EXPECT_EQ(opening_, "");
  RawDb raw(path_);
  EXPECT_EQ(schemaOf(raw), kSchema);
  // Write-ahead logging would be recorded in the file and show up on this second connection, so
  // the answer "delete" proves that the store left the rollback journal in use.
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), "delete");
}

TEST_F(StoreTest, OpeningAgainChangesNothing) {
  // Closes the store so that the version and schema are read from a file at rest, before the
  // second opening.
  store_.reset();
  std::string version;
  std::set<std::vector<std::string>> before;
  {
    RawDb raw(path_);
    version = raw.value("PRAGMA schema_version");
    before = schemaOf(raw);
  }
  store_ = open();
  EXPECT_EQ(opening_, "");  // no statement failed
  RawDb raw(path_);
  // Every CREATE or ALTER bumps the schema version.
  EXPECT_EQ(raw.value("PRAGMA schema_version"), version);
  EXPECT_EQ(schemaOf(raw), before);
}

TEST_F(StoreTest, MissingColumnAndIndexesAreAdded) {
  // Replaces the file from SetUp with an older form of the controllers table: it has no key column
  // and no indexes, but one column that the store does not know.
  store_.reset();
  std::filesystem::remove(path_);
  {
    RawDb raw(path_);
    ASSERT_EQ(raw.exec("CREATE TABLE `controllers` (`id` integer,`created_at` datetime,"
                       "`updated_at` datetime,`deleted_at` datetime,`cid` text,`cname` text,"
                       "`extra` text,PRIMARY KEY (`id`));"
                       "INSERT INTO controllers VALUES (7, '2021-03-04 05:06:07+09:00',"
                       " '2021-03-04 05:06:07+09:00', NULL, 'c-1', 'north', 'kept')"),
              "");
  }
  store_ = open();
  EXPECT_EQ(opening_, "");
  RawDb raw(path_);
  // The type is lowered first, so the check holds whichever case the added column was declared in.
  const Rows columns = raw.rows("SELECT name, lower(type) FROM pragma_table_info('controllers')");
  // Seven columns were created by hand and the eighth is the added key. ADD COLUMN puts it last,
  // behind the unknown extra column, which has to survive.
  ASSERT_EQ(columns.size(), 8u);
  EXPECT_EQ(columns.back(), (std::vector<std::string>{"key", "text"}));
  EXPECT_THAT(raw.value("SELECT sql FROM sqlite_master WHERE name = 'controllers'"),
              HasSubstr(", `key` text,PRIMARY KEY"));
  // RawDb shows NULL as "<NULL>". The old row keeps its values and gets no default for the new
  // column.
  EXPECT_EQ(raw.rows("SELECT id, created_at, cid, cname, extra, key FROM controllers"),
            (Rows{{"7", "2021-03-04 05:06:07+09:00", "c-1", "north", "kept", "<NULL>"}}));
  EXPECT_EQ(raw.rows("SELECT sql FROM sqlite_master WHERE tbl_name = 'controllers' AND "
                     "type = 'index' ORDER BY name"),
            (Rows{{"CREATE UNIQUE INDEX `idx_controllers_c_id` ON `controllers`(`cid`)"},
                  {"CREATE INDEX `idx_controllers_deleted_at` ON `controllers`(`deleted_at`)"}}));

  auto [list, err] = store_->GetControllers();
  ASSERT_FALSE(err);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, 7u);
  EXPECT_EQ(list[0].CID, "c-1");
  EXPECT_EQ(list[0].CName, "north");
  // The NULL left in the added column is read as an empty string, not reported as an error.
  EXPECT_EQ(list[0].Key, "");
  // 05:06:07 at +09:00 is 20:06:07 UTC on the day before, hence the nine hours taken off the
  // instant while the offset itself is kept.
  EXPECT_EQ(list[0].CreatedAt, zoned(utc(2021, 3, 4, 5, 6, 7) - 9 * 3600, 0, 9 * 3600));
}

// A failed schema statement does not fail the opening: the caller still gets a store, and the
// failure can be seen only in the log.
TEST_F(StoreTest, SchemaFailuresAreOnlyLogged) {
  store_.reset();
  std::filesystem::remove(path_);
  {
    RawDb raw(path_);
    // The name of a devices index is taken by an index of another table.
    ASSERT_EQ(raw.exec("CREATE TABLE other (x text); CREATE INDEX idx_devices_d_id ON other(x)"),
              "");
  }
  store_ = open();
  ASSERT_NE(store_, nullptr);
  EXPECT_THAT(opening_, HasSubstr("\033[31;1msrc/model/handler.cpp:"));
  EXPECT_THAT(opening_, HasSubstr("index idx_devices_d_id already exists\n"));
  RawDb raw(path_);
  // The four tables are the planted one and the store's three. The devices table is among them
  // because it was created before its index failed.
  EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "4");
  EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE name = "
                      "'idx_devices_deleted_at'"),
            "0");  // the first failure ends the work on that table
  // Work on the later tables goes on after the failure on devices.
  EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE name = "
                      "'idx_services_deleted_at'"),
            "1");
}

// SQLite creates a missing file but not a missing directory, so a path below "missing" cannot be
// opened. This time the caller gets a null store and an error, besides the log entry.
TEST(StoreOpening, UnopenableFileWritesTheErrorEntry) {
  TempDir dir;
  StdoutCapture out;
  auto [store, err] = model::newSqliteHandler(dir.file("missing/dump.db"));
  // The text needs a named variable that outlives the match, because std::smatch holds iterators
  // into it.
  const std::string text = out.finish();
  EXPECT_EQ(store, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "unable to open database file");
  std::smatch m;
  // regex_match demands that the whole output fits, so any further print would fail the test. The
  // two groups capture the source path and the line number of the entry.
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex("\r\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                 "\033\\[35m(src/model/handler\\.cpp):([0-9]+)\n\033\\[0m\033\\[31m\\[error\\] "
                 "\033\\[0mfailed to initialize database, got error unable to open database "
                 "file\n")))
      << text;
  // Looks up the logged line in the source instead of comparing its number. Edits that shift the
  // handler's lines do not break the test, but the entry has to point at the call that opens the
  // database.
  EXPECT_THAT(testsupport::sourceLine(m[1], std::stoul(m[2])),
              HasSubstr("sqlite::Database::open("));
}

TEST(StoreOpening, NewDBHandlerKnowsOnlySqlite) {
  TempDir dir;
  auto [store, err] = model::NewDBHandler(model::kSqlite, dir.file("dump.db"));
  EXPECT_FALSE(err);
  EXPECT_NE(store, nullptr);
  // An unknown kind is refused before the path is touched: the error names the kind, and no file
  // appears.
  auto [other, otherErr] = model::NewDBHandler("postgres", dir.file("other.db"));
  EXPECT_EQ(other, nullptr);
  ASSERT_TRUE(otherErr);
  EXPECT_THAT(otherErr.text(), HasSubstr("postgres"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("other.db")));
}

// ---- Stored forms ---------------------------------------------------------------

TEST_F(StoreTest, StoredForms) {
  StdoutCapture out;  // the print form and the failed re-read of a deleted device
  // An empty object is a valid body, so the controller is stored with an empty name.
  auto [c, err] = store_->AddController("{}");
  ASSERT_FALSE(err) << err.text();
  RawDb raw(path_);
  const Rows row = raw.rows(
      "SELECT typeof(created_at), created_at, updated_at, deleted_at IS NULL, typeof(cname), "
      "cname, typeof(id) FROM controllers");
  ASSERT_EQ(row.size(), 1u);
  // The optional fraction has to end in a nonzero digit: ".5" fits, while ".50" and ".0" do not.
  // The offset is written in digits even for UTC, never as Z.
  const std::string stored =
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])?[+-][0-9]{2}:[0-9]{2}";
  EXPECT_EQ(row[0][0], "text");
  EXPECT_THAT(row[0][1], MatchesRegex(stored));
  EXPECT_EQ(row[0][1], row[0][2]);  // one clock reading for both
  EXPECT_EQ(row[0][3], "1");
  EXPECT_EQ(row[0][4], "text");  // the empty text is no NULL
  EXPECT_EQ(row[0][5], "");
  EXPECT_EQ(row[0][6], "integer");

  // Times set by the caller are stored as given, each in its own offset. 1600000000 is 12:26:40
  // UTC, which reads 21:26:40 at +09:00 and 06:56:40 at -05:30. The fractions 500000000 ns and
  // 120000000 ns shrink to .5 and .12, and the unset SID becomes empty text instead of NULL.
  Device d = device("d-1", "s");
  d.CreatedAt = base::fromUnix(1600000000, 500000000);
  d.UpdatedAt = zoned(1600000000, 0, 9 * 3600);
  d.DeletedAt = zoned(1600000000, 120000000, -(5 * 3600 + 30 * 60));
  ASSERT_FALSE(store_->AddDevice(d));
  EXPECT_EQ(raw.rows("SELECT created_at, updated_at, deleted_at, typeof(sid), sid FROM devices"),
            (Rows{{"2020-09-13 12:26:40.5+00:00", "2020-09-13 21:26:40+09:00",
                   "2020-09-13 06:56:40.12-05:30", "text", ""}}));
}

// One way a time may stand in the file, with the value it should be read as. The name becomes part
// of the test name, so it may hold only letters, digits and underscores.
struct TimeCase {
  const char* name;
  // Goes into the INSERT unchanged, so a text value brings its own single quotes and an integer
  // has none. That difference decides which type SQLite hands to the reader.
  std::string stored;  // SQL literal
  base::Time want;
};

class StoredTimeTest : public StoreTest, public testing::WithParamInterface<TimeCase> {};

TEST_P(StoredTimeTest, ReadsBack) {
  const TimeCase& c = GetParam();
  {
    RawDb raw(path_);
    // Names only three columns, which leaves updated_at and deleted_at NULL for the checks on
    // absent times below.
    ASSERT_EQ(
        raw.exec("INSERT INTO devices (id, created_at, did) VALUES (41, " + c.stored + ", 'd')"),
        "");
  }
  auto [list, count, err] = store_->GetDevices();
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0].ID, 41u);
  EXPECT_EQ(list[0].CreatedAt, c.want)
      << list[0].CreatedAt.sec << " " << list[0].CreatedAt.nsec << " " << list[0].CreatedAt.offset;
  EXPECT_TRUE(list[0].UpdatedAt.isZero());  // NULL
  EXPECT_FALSE(list[0].DeletedAt.has_value());
}

// Midnight and 05:06:07 of the same day, both as UTC. They lie 18367 seconds apart and serve as
// the base values for the table of cases.
const std::int64_t kDay = utc(2021, 3, 4);
const std::int64_t kClock = utc(2021, 3, 4, 5, 6, 7);

// Text with an offset is expected at clock time minus offset, so -07:30 adds seven and a half
// hours. Text without an offset counts as UTC, missing seconds as zero (hence kClock - 7), and
// text that is no date gives the zero time without an error. Integers up to 1000000000000 in
// either direction are seconds; the next one up is milliseconds, so 1000000000001 becomes
// 1000000000 s and 1000000 ns. Both edges are listed because a slip between < and <= would show
// only there.
INSTANTIATE_TEST_SUITE_P(
    Layouts, StoredTimeTest,
    testing::Values(
        TimeCase{"space_fraction_offset", "'2021-03-04 05:06:07.5+09:00'",
                 zoned(kClock - 9 * 3600, 500000000, 9 * 3600)},
        TimeCase{"t_fraction_offset", "'2021-03-04T05:06:07.123456789-07:30'",
                 zoned(kClock + 7 * 3600 + 1800, 123456789, -(7 * 3600 + 1800))},
        TimeCase{"zero_offset_is_utc", "'2021-03-04 05:06:07.5+00:00'",
                 base::fromUnix(kClock, 500000000)},
        TimeCase{"trailing_z", "'2021-03-04 05:06:07Z'", base::fromUnix(kClock)},
        TimeCase{"space_fraction", "'2021-03-04 05:06:07.25'", base::fromUnix(kClock, 250000000)},
        TimeCase{"t_fraction", "'2021-03-04T05:06:07.000001'", base::fromUnix(kClock, 1000)},
        TimeCase{"space_seconds", "'2021-03-04 05:06:07'", base::fromUnix(kClock)},
        TimeCase{"t_seconds", "'2021-03-04T05:06:07'", base::fromUnix(kClock)},
        TimeCase{"space_minutes", "'2021-03-04 05:06'", base::fromUnix(kClock - 7)},
        TimeCase{"t_minutes", "'2021-03-04T05:06'", base::fromUnix(kClock - 7)},
        TimeCase{"date", "'2021-03-04'", base::fromUnix(kDay)},
        TimeCase{"date_z", "'2021-03-04Z'", base::fromUnix(kDay)},
        TimeCase{"no_date", "'soon'", base::Time{}},
        TimeCase{"seconds", "1600000000", base::fromUnix(1600000000)},
        TimeCase{"negative_seconds", "-86400", base::fromUnix(-86400)},
        TimeCase{"milliseconds", "1600000000123", base::fromUnix(1600000000, 123000000)},
        TimeCase{"upper_bound_is_seconds", "1000000000000", base::fromUnix(1000000000000)},
        TimeCase{"beyond_bound_is_milliseconds", "1000000000001",
                 base::fromUnix(1000000000, 1000000)},
        TimeCase{"lower_bound_is_seconds", "-1000000000000", base::fromUnix(-1000000000000)}),
    [](const testing::TestParamInfo<TimeCase>& info) { return std::string(info.param.name); });

// The same stored times leave as JSON with a T between date and time. An offset of +09:00 is kept,
// a stored +00:00 is written as Z, and a NULL deletion time becomes null.
TEST_F(StoreTest, ReadsIntegersAndJsonFormsOfStoredTimes) {
  {
    RawDb raw(path_);
    // The VALUES list has no column names, so it depends on the order of the columns in the
    // services table.
    ASSERT_EQ(raw.exec("INSERT INTO services VALUES (9, '2021-03-04 05:06:07.5+09:00',"
                       " '2021-03-04 05:06:07+00:00', NULL, 'cam', 'sid-9', 12, 'h:1')"),
              "");
  }
  auto [list, err] = store_->GetServices();
  ASSERT_FALSE(err);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, 9u);
  EXPECT_EQ(list[0].NumOfDevs, 0);  // the count replaces the stored 12
  std::string json;
  model::appendJson(json, list[0]);
  EXPECT_THAT(json, HasSubstr("\"CreatedAt\":\"2021-03-04T05:06:07.5+09:00\""));
  EXPECT_THAT(json, HasSubstr("\"UpdatedAt\":\"2021-03-04T05:06:07Z\""));
  EXPECT_THAT(json, HasSubstr("\"DeletedAt\":null"));
}

// ---- Operations -------------------------------------------------------------------

TEST_F(StoreTest, AddControllerWithOnlyAName) {
  // AddController prints the record it stored, so the capture has to be running before the call.
  StdoutCapture out;
  auto [c, err] = store_->AddController(R"({"cname":"north"})");
  const std::string text = out.finish();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(c.ID, 1u);
  EXPECT_THAT(c.CID, MatchesRegex(kUuidRegex));
  // A new controller's key starts out equal to its generated cid.
  EXPECT_EQ(c.Key, c.CID);
  EXPECT_EQ(c.CName, "north");
  EXPECT_FALSE(c.CreatedAt.isZero());
  EXPECT_EQ(c.CreatedAt, c.UpdatedAt);
  std::string json;
  model::appendJson(json, c);
  EXPECT_THAT(json, HasSubstr("\"DeletedAt\":null"));
  // Equality, not a substring match: a successful add prints the record once and logs nothing
  // else.
  EXPECT_EQ(text, model::printForm(c) + "\n");
  EXPECT_EQ(text.front(), '&');
}

// A client cannot choose cid or key. Both are overwritten by one generated value, while cname is
// taken from the body.
TEST_F(StoreTest, AddControllerReplacesCidAndKey) {
  StdoutCapture out;
  auto [c, err] = store_->AddController(R"({"cid":"mine","key":"secret","cname":"n"})");
  out.finish();
  ASSERT_FALSE(err);
  EXPECT_THAT(c.CID, MatchesRegex(kUuidRegex));
  EXPECT_EQ(c.Key, c.CID);
  RawDb raw(path_);
  // SQLite yields 1 for a comparison that holds, so the first column says that the stored cid and
  // key agree.
  EXPECT_EQ(raw.rows("SELECT cid = key, cid FROM controllers"), (Rows{{"1", c.CID}}));
}

TEST_F(StoreTest, AddControllerWithTakenIdFails) {
  StdoutCapture first;
  ASSERT_FALSE(store_->AddController(R"({"cname":"a"})").second);
  first.finish();
  StdoutCapture out;
  // An ID in the body is used as the row's primary key. The first controller already took 1, so
  // the insert collides.
  auto [c, err] = store_->AddController(R"({"ID":1,"cname":"b"})");
  const std::string text = out.finish();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "UNIQUE constraint failed: controllers.id");
  // After a failure the returned record is empty, not the half-filled one, and its print form must
  // be missing from the output.
  EXPECT_EQ(c.ID, 0u);
  EXPECT_THAT(text, HasSubstr("UNIQUE constraint failed: controllers.id\n"));
  EXPECT_THAT(text, Not(HasSubstr("&{")));
  RawDb raw(path_);
  EXPECT_EQ(raw.value("SELECT count(*) FROM controllers"), "1");
}

// An empty body fails while it is being decoded, with the text "EOF", before anything is logged or
// written.
TEST_F(StoreTest, AddControllerWithEmptyBody) {
  StdoutCapture out;
  auto [c, err] = store_->AddController("");
  EXPECT_EQ(out.finish(), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "EOF");
  RawDb raw(path_);
  EXPECT_EQ(raw.value("SELECT count(*) FROM controllers"), "0");
}

TEST_F(StoreTest, SoftDeletedControllerIsStoredButInvisible) {
  StdoutCapture out;
  // The body may carry a deletion time, so a controller can be created already deleted. The add
  // still succeeds and returns the assigned ID.
  auto [c, err] = store_->AddController(R"({"cname":"gone","DeletedAt":"2021-01-02T03:04:05Z"})");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(c.ID, 1u);
  ASSERT_TRUE(c.DeletedAt.has_value());
  EXPECT_EQ(*c.DeletedAt, base::fromUnix(utc(2021, 1, 2, 3, 4, 5)));
  // The failed lookup prints, which is why the capture is finished only after this call.
  EXPECT_FALSE(store_->IsExistController(c.CID));
  out.finish();
  auto [list, listErr] = store_->GetControllers();
  EXPECT_FALSE(listErr);
  EXPECT_TRUE(list.empty());
  RawDb raw(path_);
  // The Z of the request is stored as +00:00, the one form that the store writes for UTC.
  EXPECT_EQ(raw.value("SELECT deleted_at FROM controllers"), "2021-01-02 03:04:05+00:00");
}

TEST_F(StoreTest, GetControllersOnEmptyTable) {
  // No rows is an ordinary result: an empty list and no error, unlike a lookup of a single record.
  auto [list, err] = store_->GetControllers();
  EXPECT_FALSE(err);
  EXPECT_TRUE(list.empty());
}

TEST_F(StoreTest, GetControllersListsInIdOrder) {
  StdoutCapture out;
  auto [a, errA] = store_->AddController(R"({"cname":"a"})");
  auto [b, errB] = store_->AddController(R"({"cname":"b"})");
  out.finish();
  auto [list, err] = store_->GetControllers();
  ASSERT_FALSE(err);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].CID, a.CID);
  EXPECT_EQ(list[1].CID, b.CID);
  EXPECT_EQ(list[1].ID, 2u);
  EXPECT_TRUE(store_->IsExistController(b.CID));
}

// Two things are printed here: the log entry for the statement, with time, source location,
// duration, row count and the SQL with its value filled in, and then the bare error on a line of
// its own. The pattern fixes both and their order.
TEST_F(StoreTest, UnknownControllerPrintsTheLookupErrorAndItsStatementEntry) {
  StdoutCapture out;
  EXPECT_FALSE(store_->IsExistController("nope"));
  const std::string text = out.finish();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex("\r\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                 "\033\\[31;1m(src/model/handler\\.cpp):([0-9]+) \033\\[35;1mrecord not found\n"
                 "\033\\[0m\033\\[33m\\[[0-9]+\\.[0-9]{3}ms\\] \033\\[34;1m\\[rows:0\\]\033\\[0m "
                 "SELECT \\* FROM `controllers` WHERE cid=\"nope\" AND deleted_at IS NULL "
                 "ORDER BY `controllers`.`id` LIMIT 1\n"
                 "record not found\n")))
      << text;
  // The location is the store code that made the lookup.
  EXPECT_THAT(testsupport::sourceLine(m[1], std::stoul(m[2])),
              HasSubstr("lookup(*db_, kControllerByCid, cid, c)"));
}

TEST_F(StoreTest, AddDeviceFillsTheRecordInPlace) {
  Device d = device("d-1", "cam");
  ASSERT_FALSE(store_->AddDevice(d));
  // The argument is changed by the call: ID and both times are written back into d, and the two
  // times come from one clock reading.
  EXPECT_EQ(d.ID, 1u);
  EXPECT_FALSE(d.CreatedAt.isZero());
  EXPECT_EQ(d.CreatedAt, d.UpdatedAt);

  StdoutCapture out;
  // A fresh object with ID 0, so the collision comes from the unique index on did and not from the
  // primary key.
  Device again = device("d-1", "cam");
  const base::Error err = store_->AddDevice(again);
  out.finish();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "UNIQUE constraint failed: devices.did");
}

TEST_F(StoreTest, GetDevicesCountsLiveDevices) {
  for (const char* did : {"d-1", "d-2", "d-3"}) {
    Device d = device(did, "cam");
    ASSERT_FALSE(store_->AddDevice(d));
  }
  Device gone = device("d-4", "cam");
  gone.DeletedAt = base::now();
  StdoutCapture out;  // its re-read finds nothing
  ASSERT_FALSE(store_->AddDevice(gone));
  out.finish();
  auto [list, count, err] = store_->GetDevices();
  ASSERT_FALSE(err);
  // Four devices were added, but the deleted one is missing from both the count and the list, so
  // the two agree.
  EXPECT_EQ(count, 3);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].DID, "d-3");
  EXPECT_EQ(list[2].DName, "lamp");
  EXPECT_EQ(list[2].Type, "light");
  EXPECT_EQ(list[2].CID, "cid-1");
  EXPECT_EQ(list[2].SName, "cam");
}

// AddService looks for a live row before it inserts. The first call finds none, which logs "record
// not found" although the call succeeds; the second finds the row and stays silent.
TEST_F(StoreTest, AddServiceTwiceMakesOneRow) {
  StdoutCapture first;
  EXPECT_FALSE(store_->AddService("cam"));
  const std::string text = first.finish();
  EXPECT_THAT(text, HasSubstr("\033[35;1mrecord not found\n"));
  EXPECT_THAT(text, HasSubstr("WHERE sname=\"cam\" AND deleted_at IS NULL"));
  StdoutCapture second;
  EXPECT_FALSE(store_->AddService("cam"));
  EXPECT_EQ(second.finish(), "");
  RawDb raw(path_);
  // Unset columns are stored as empty text and zero. Only deleted_at is NULL, since NULL there is
  // what marks a row as live.
  EXPECT_EQ(raw.rows("SELECT sname, typeof(sid), sid, ndevs, addr, deleted_at FROM services"),
            (Rows{{"cam", "text", "", "0", "", "<NULL>"}}));
}

// A deleted service does not block its name: the old row keeps its deletion time, and a second row
// with the same name is inserted as id 2.
TEST_F(StoreTest, AddServiceIgnoresSoftDeletedRows) {
  {
    RawDb raw(path_);
    ASSERT_EQ(raw.exec("INSERT INTO services (sname, deleted_at) VALUES ('cam', "
                       "'2021-01-01 00:00:00+00:00')"),
              "");
  }
  StdoutCapture out;
  EXPECT_FALSE(store_->AddService("cam"));
  out.finish();
  RawDb raw(path_);
  EXPECT_EQ(raw.rows("SELECT id, deleted_at IS NULL FROM services ORDER BY id"),
            (Rows{{"1", "0"}, {"2", "1"}}));
}

// Eight threads race through the lookup and the insert. The schema has no unique index on sname,
// so the database would accept duplicates; the single row shows that the store lets no other
// thread in between the two steps.
TEST_F(StoreTest, ConcurrentAddServiceMakesOneRow) {
  // One capture covers all the threads and is finished only after they are joined, since any of
  // them may print.
  StdoutCapture out;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { EXPECT_FALSE(store_->AddService("shared")); });
  }
  for (auto& t : threads) t.join();
  out.finish();
  RawDb raw(path_);
  EXPECT_EQ(raw.value("SELECT count(*) FROM services"), "1");
}

// Eight threads with ten adds each make 80 controllers. As many distinct cids show that none was
// lost or repeated, and a highest id of 80 shows that the ids were handed out without gaps.
TEST_F(StoreTest, ConcurrentAddControllerStoresEach) {
  StdoutCapture out;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10; ++k) EXPECT_FALSE(store_->AddController(R"({"cname":"x"})").second);
    });
  }
  for (auto& t : threads) t.join();
  out.finish();
  RawDb raw(path_);
  EXPECT_EQ(raw.value("SELECT count(DISTINCT cid) FROM controllers"), "80");
  EXPECT_EQ(raw.value("SELECT max(id) FROM controllers"), "80");
}

TEST_F(StoreTest, GetServicesCountsLiveDevicesPerService) {
  StdoutCapture out;
  ASSERT_FALSE(store_->AddService("cam"));
  ASSERT_FALSE(store_->AddService("idle"));
  for (const char* did : {"d-1", "d-2"}) {
    Device d = device(did, "cam");
    ASSERT_FALSE(store_->AddDevice(d));
  }
  // One deleted device under "cam" and one live device under a name that no service has; neither
  // may raise a count.
  Device gone = device("d-3", "cam");
  gone.DeletedAt = base::now();
  ASSERT_FALSE(store_->AddDevice(gone));
  Device other = device("d-4", "elsewhere");
  ASSERT_FALSE(store_->AddDevice(other));
  out.finish();

  auto [list, err] = store_->GetServices();
  ASSERT_FALSE(err);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].SName, "cam");
  EXPECT_EQ(list[0].NumOfDevs, 2);
  EXPECT_EQ(list[1].SName, "idle");
  EXPECT_EQ(list[1].NumOfDevs, 0);
  std::string json;
  model::appendJson(json, list[0]);
  EXPECT_THAT(json, HasSubstr("\"ndevs\":2"));
  RawDb raw(path_);
  // The count is worked out while reading and never written back, so the stored ndevs stays 0.
  EXPECT_EQ(raw.value("SELECT max(ndevs) FROM services"), "0");
}

// A device counts for the services whose name equals its name as text:
// not a NULL name for the empty one, not a blob of the same bytes, not
// another case. Services that share a name share the count.
TEST_F(StoreTest, GetServicesCountsNamesEqualAsText) {
  StdoutCapture out;
  for (const char* name : {"cam", ""}) ASSERT_FALSE(store_->AddService(name));
  out.finish();
  RawDb raw(path_);
  ASSERT_EQ(raw.exec("INSERT INTO services (sname) VALUES ('cam')"), "");
  // Only 'a' matches the two "cam" services and only 'd' matches the empty name, so each count is
  // 1. X'63616d' holds the bytes of "cam" as a blob, and 'cam ' differs by its trailing space.
  ASSERT_EQ(raw.exec("INSERT INTO devices (did, sname) VALUES ('a', 'cam'), ('b', NULL), "
                     "('c', X'63616d'), ('d', ''), ('e', 'Cam'), ('f', 'cam ')"),
            "");
  auto [list, err] = store_->GetServices();
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].NumOfDevs, 1);
  EXPECT_EQ(list[1].NumOfDevs, 1);
  EXPECT_EQ(list[2].NumOfDevs, 1);
}

// Names are not unique among services, so one update can hit several rows. Rows 3 and 5 are live
// and share the name, 6 has another name, and 7 has the name but is deleted.
TEST_F(StoreTest, UpdateServiceGivesEveryLiveRowOneNewSid) {
  {
    RawDb raw(path_);
    ASSERT_EQ(raw.exec("INSERT INTO services (id, sname, sid, ndevs, addr, updated_at) VALUES"
                       " (3, 'cam', 'old-3', 0, '', '2020-01-01 00:00:00+00:00'),"
                       " (5, 'cam', 'old-5', 0, 'a:1', '2020-01-01 00:00:00+00:00'),"
                       " (6, 'other', 'old-6', 0, 'b:1', '2020-01-01 00:00:00+00:00');"
                       "INSERT INTO services (id, sname, sid, deleted_at) VALUES"
                       " (7, 'cam', 'old-7', '2020-01-01 00:00:00+00:00')"),
              "");
  }
  auto [s, err] = store_->UpdateService("cam", "10.0.0.1:8080");
  ASSERT_FALSE(err) << err.text();
  // With several matches, the record returned is the one with the lowest id.
  EXPECT_EQ(s.ID, 3u);
  EXPECT_THAT(s.SID, MatchesRegex(kUuidRegex));
  EXPECT_EQ(s.Addr, "10.0.0.1:8080");
  EXPECT_EQ(s.SName, "cam");
  RawDb raw(path_);
  // The times are compared as text, which works here because they begin with the year. Row 7 was
  // planted without addr and updated_at, so its NULLs show that it was left alone.
  EXPECT_EQ(raw.rows("SELECT id, sid, addr, updated_at > '2020-01-01 00:00:00+00:00' FROM "
                     "services ORDER BY id"),
            (Rows{{"3", s.SID, "10.0.0.1:8080", "1"},
                  {"5", s.SID, "10.0.0.1:8080", "1"},
                  {"6", "old-6", "b:1", "0"},
                  {"7", "old-7", "<NULL>", "<NULL>"}}));
}

// An empty address means "keep the current one". The call still gives the service a new sid and
// moves updated_at, while created_at stays.
TEST_F(StoreTest, UpdateServiceWithEmptyAddrKeepsTheAddress) {
  {
    RawDb raw(path_);
    ASSERT_EQ(raw.exec("INSERT INTO services (sname, sid, ndevs, addr, created_at, updated_at)"
                       " VALUES ('cam', 'old', 0, 'a:1', '2020-01-01 00:00:00+00:00',"
                       " '2020-01-01 00:00:00+00:00')"),
              "");
  }
  auto [s, err] = store_->UpdateService("cam", "");
  ASSERT_FALSE(err);
  EXPECT_EQ(s.Addr, "a:1");
  EXPECT_NE(s.SID, "old");
  EXPECT_EQ(s.CreatedAt, base::fromUnix(utc(2020, 1, 1)));
  EXPECT_NE(s.UpdatedAt, s.CreatedAt);
  RawDb raw(path_);
  EXPECT_EQ(raw.rows("SELECT sid, addr, created_at FROM services"),
            (Rows{{s.SID, "a:1", "2020-01-01 00:00:00+00:00"}}));
}

// The only "cam" is deleted, so there is nothing to update. The call reports no error all the
// same: a caller can tell only from the empty record with ID 0, and the miss itself appears in the
// log.
TEST_F(StoreTest, UpdateServiceForUnknownNameChangesNothing) {
  {
    RawDb raw(path_);
    ASSERT_EQ(raw.exec("INSERT INTO services (sname, sid, deleted_at) VALUES ('cam', 'old', "
                       "'2020-01-01 00:00:00+00:00'), ('dog', 'd', NULL)"),
              "");
  }
  RawDb raw(path_);
  // A snapshot of all columns, so that a change anywhere in the table would be noticed.
  const Rows before = raw.rows("SELECT * FROM services");
  StdoutCapture out;
  auto [s, err] = store_->UpdateService("cam", "x:1");
  const std::string text = out.finish();
  EXPECT_FALSE(err);
  EXPECT_EQ(s.ID, 0u);
  EXPECT_TRUE(s.CreatedAt.isZero());
  EXPECT_TRUE(s.UpdatedAt.isZero());
  EXPECT_FALSE(s.DeletedAt.has_value());
  EXPECT_EQ(s.SName, "");
  EXPECT_EQ(s.SID, "");
  EXPECT_EQ(s.Addr, "");
  EXPECT_EQ(raw.rows("SELECT * FROM services"), before);
  EXPECT_THAT(text, HasSubstr("record not found"));
}

TEST_F(StoreTest, GetAddr) {
  StdoutCapture out;
  auto [unknown, unknownErr] = store_->GetAddr("nope");
  ASSERT_FALSE(store_->AddService("cam"));
  out.finish();
  EXPECT_EQ(unknown, "");
  // An unknown sid is an error, while a known service without an address gives an empty string and
  // no error. Callers need the error to tell the two apart.
  EXPECT_TRUE(unknownErr.is(model::ErrRecordNotFound));
  EXPECT_EQ(unknownErr.text(), "record not found");

  // AddService leaves the sid empty, so an update is needed first to obtain one to look up.
  auto [s, err] = store_->UpdateService("cam", "");
  ASSERT_FALSE(err);
  auto [empty, emptyErr] = store_->GetAddr(s.SID);
  EXPECT_FALSE(emptyErr);
  EXPECT_EQ(empty, "");

  // Each update issues a new sid, so the next lookup has to use the one from s2.
  auto [s2, err2] = store_->UpdateService("cam", "10.1.1.1:80");
  ASSERT_FALSE(err2);
  auto [addr, addrErr] = store_->GetAddr(s2.SID);
  EXPECT_FALSE(addrErr);
  EXPECT_EQ(addr, "10.1.1.1:80");
}

// ---- Removal ------------------------------------------------------------------

const char* const kStoredTimeRegex =
    "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])?[+-][0-9]{2}:[0-9]{2}";

TEST_F(StoreTest, DeleteDeviceSetsOnlyItsDeletionTime) {
  StdoutCapture setup;
  ASSERT_FALSE(store_->AddService("cam"));
  for (const char* did : {"d-1", "d-2"}) {
    Device d = device(did, "cam");
    ASSERT_FALSE(store_->AddDevice(d));
  }
  setup.finish();
  RawDb raw(path_);
  // In SELECT * the columns follow the table definition, which puts deleted_at at index 3.
  const Rows before = raw.rows("SELECT * FROM devices WHERE did='d-1'");

  StdoutCapture out;
  EXPECT_FALSE(store_->DeleteDevice("d-1"));
  EXPECT_EQ(out.finish(), "");  // a write that succeeds logs nothing

  auto [list, count, err] = store_->GetDevices();
  ASSERT_FALSE(err);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].DID, "d-2");
  auto [services, servicesErr] = store_->GetServices();
  ASSERT_FALSE(servicesErr);
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].NumOfDevs, 1);

  // The row stays, every other column as it was.
  Rows after = raw.rows("SELECT * FROM devices WHERE did='d-1'");
  ASSERT_EQ(after.size(), 1u);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_THAT(after[0][3], MatchesRegex(kStoredTimeRegex));
  EXPECT_EQ(before[0][3], "<NULL>");
  // Puts the old NULL back into the copy, so that a single comparison covers the rest of the row.
  // It also shows that a removal does not touch updated_at.
  after[0][3] = before[0][3];
  EXPECT_EQ(after, before);
}

TEST_F(StoreTest, DeleteOfNoLiveRowIsRecordNotFound) {
  StdoutCapture setup;
  Device gone = device("d-gone", "cam");
  gone.DeletedAt = base::fromUnix(utc(2021, 1, 2));
  ASSERT_FALSE(store_->AddDevice(gone));
  auto [c, addErr] = store_->AddController(R"({"cname":"north"})");
  ASSERT_FALSE(addErr);
  setup.finish();

  // The first removal succeeds. The same cid appears again in the list below, where it has to fail
  // like an unknown one.
  EXPECT_FALSE(store_->DeleteController(c.CID));
  for (const base::Error& err :
       {store_->DeleteDevice("d-gone"), store_->DeleteDevice("nope"),
        store_->DeleteController(c.CID), store_->DeleteController("nope")}) {
    EXPECT_TRUE(err.is(model::ErrRecordNotFound)) << err.text();
  }
  // An earlier deletion time is not moved by a second removal.
  RawDb raw(path_);
  EXPECT_EQ(raw.value("SELECT deleted_at FROM devices"), "2021-01-02 00:00:00+00:00");
}

TEST_F(StoreTest, DeletedControllerLeavesListAndLookupButKeepsItsDevices) {
  StdoutCapture setup;
  auto [a, errA] = store_->AddController(R"({"cname":"a"})");
  auto [b, errB] = store_->AddController(R"({"cname":"b"})");
  Device d = device("d-1", "cam");
  d.CID = a.CID;
  ASSERT_FALSE(store_->AddDevice(d));
  setup.finish();
  // Reads the list once before the removal, so that the later read would expose a list that was
  // kept and not brought up to date.
  auto [listed, listedErr] = store_->GetControllers();  // the kept list
  ASSERT_EQ(listed.size(), 2u);

  ASSERT_FALSE(store_->DeleteController(a.CID));
  StdoutCapture out;
  EXPECT_FALSE(store_->IsExistController(a.CID));
  out.finish();
  EXPECT_TRUE(store_->IsExistController(b.CID));
  auto [list, err] = store_->GetControllers();
  ASSERT_FALSE(err);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].CID, b.CID);
  // Removing a controller does not reach its devices: the one that carries its cid is still live.
  auto [devices, count, devErr] = store_->GetDevices();
  EXPECT_EQ(count, 1);
  RawDb raw(path_);
  EXPECT_THAT(raw.value("SELECT deleted_at FROM controllers WHERE cname='a'"),
              MatchesRegex(kStoredTimeRegex));
}

TEST_F(StoreTest, DeleteOnALockedFileFailsAndChangesNothing) {
  StdoutCapture setup;
  Device d = device("d-1", "cam");
  ASSERT_FALSE(store_->AddDevice(d));
  setup.finish();
  // The store is reopened before the lock is taken, since opening reads and may write the schema.
  // With 100 ms as busy timeout the failure comes quickly.
  store_ = open(100);
  RawDb raw(path_);
  // With a rollback journal, an exclusive transaction keeps other connections from reading as well
  // as writing.
  ASSERT_EQ(raw.exec("BEGIN EXCLUSIVE"), "");
  StdoutCapture out;
  const base::Error err = store_->DeleteDevice("d-1");
  const std::string text = out.finish();
  // Releases the lock before the results are judged.
  ASSERT_EQ(raw.exec("COMMIT"), "");
  EXPECT_EQ(err.text(), "database is locked");
  EXPECT_THAT(text, HasSubstr("\033[35;1mdatabase is locked\n"));
  EXPECT_THAT(text, HasSubstr("UPDATE `devices` SET `deleted_at`=\""));
  EXPECT_THAT(text, HasSubstr("WHERE did=\"d-1\" AND deleted_at IS NULL"));
  EXPECT_EQ(raw.value("SELECT count(*) FROM devices WHERE deleted_at IS NULL"), "1");
}

TEST_F(StoreTest, LockedDatabaseFailsWithTheEngineError) {
  // The same set-up as for the locked removal, here applied to adding, listing and looking up.
  store_ = open(100);
  RawDb raw(path_);
  ASSERT_EQ(raw.exec("BEGIN EXCLUSIVE"), "");
  StdoutCapture out;
  const base::Error add = store_->AddService("cam");
  auto [controllers, listErr] = store_->GetControllers();
  auto [devices, count, devErr] = store_->GetDevices();
  const bool exists = store_->IsExistController("c");
  Device d = device("d-1", "cam");
  const base::Error addDevice = store_->AddDevice(d);
  const std::string text = out.finish();
  EXPECT_EQ(add.text(), "database is locked");
  EXPECT_EQ(listErr.text(), "database is locked");
  EXPECT_EQ(devErr.text(), "database is locked");
  // On failure the count is -1, which cannot be mistaken for an empty table.
  EXPECT_EQ(count, -1);
  // A lookup that fails also answers false, so false does not prove that the controller is absent.
  EXPECT_FALSE(exists);
  EXPECT_THAT(text, HasSubstr("\ndatabase is locked\n"));  // IsExistController's own print
  EXPECT_EQ(addDevice.text(), "database is locked");
  // A failed add leaves the ID at 0, so the same object can be added again once the lock is gone.
  EXPECT_EQ(d.ID, 0u);
  ASSERT_EQ(raw.exec("COMMIT"), "");
  EXPECT_FALSE(store_->AddDevice(d));
}

TEST_F(StoreTest, MissingTableGivesNoSuchTable) {
  {
    RawDb raw(path_);
    // The table disappears behind the back of the open store, which has to report the engine's
    // error and the count -1.
    ASSERT_EQ(raw.exec("DROP TABLE devices"), "");
  }
  StdoutCapture out;
  auto [list, count, err] = store_->GetDevices();
  out.finish();
  EXPECT_EQ(err.text(), "no such table: devices");
  EXPECT_EQ(count, -1);
}

// ---- Ping ---------------------------------------------------------------------------

TEST_F(StoreTest, PingReadsEveryTable) {
  EXPECT_FALSE(store_->Ping(std::chrono::milliseconds(100)));
  // Drops a different table in each round. Since the error names that very table, Ping has to read
  // all three and not merely reach the file.
  for (const char* table : {"controllers", "devices", "services"}) {
    // From the second round on, the file was removed at the end of the round before, so this
    // opening builds a complete schema again.
    store_ = open();
    {
      RawDb raw(path_);
      ASSERT_EQ(raw.exec(std::string("DROP TABLE ") + table), "");
    }
    StdoutCapture out;
    EXPECT_EQ(store_->Ping(std::chrono::milliseconds(100)).text(),
              std::string("no such table: ") + table);
    out.finish();
    std::filesystem::remove(path_);
  }
}

TEST_F(StoreTest, PingOfALockedFileWaitsOnlyAsLongAsTold) {
  RawDb raw(path_);
  ASSERT_EQ(raw.exec("BEGIN EXCLUSIVE"), "");
  StdoutCapture out;
  // The store's own busy timeout (5 s) would make this wait far longer.
  EXPECT_EQ(store_->Ping(std::chrono::milliseconds(50)).text(), "database is locked");
  out.finish();
  ASSERT_EQ(raw.exec("COMMIT"), "");
  // The timeout did no lasting harm: with the lock released, the same store answers again.
  EXPECT_FALSE(store_->Ping(std::chrono::milliseconds(50)));
}
}  // namespace
