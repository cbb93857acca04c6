/*
 * Runs the database layer against real SQLite files in a temporary directory and checks returned
 * errors, stored values, log text and pooling. A test opens the layer on path_, issues statements
 * through exec, transact or query, and often looks into the same file through RawDb, a second
 * connection outside the layer. That second connection also plays the other process that holds a
 * lock or writes rows. Log text is caught by redirecting descriptor 1, so a capture must start
 * before the statement and be finished before its text is compared.
 */
#include "sqlite/database.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "test_support.hpp"

namespace {

using sqlite::Arg;
using sqlite::Database;
using sqlite::Row;
using testing::HasSubstr;
using testing::MatchesRegex;
using testsupport::RawDb;
using testsupport::StdoutCapture;
using testsupport::TempDir;

class DatabaseTest : public testing::Test {
 protected:
  // A failed open is recorded with EXPECT, which does not end the test, so the caller may go on
  // with a null pointer.
  std::unique_ptr<Database> open(int busyTimeoutMs = sqlite::kDefaultBusyTimeoutMs) {
    auto [db, err] = Database::open(path_, busyTimeoutMs);
    EXPECT_FALSE(err) << err.text();
    // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied,
    // so the move has to be written out.
    return std::move(db);
  }

  // The single text value of a query run through the layer.
  std::string single(Database& db, std::string_view sql) {
    // This text survives when no row arrives, which tells a missing row from an empty value. With
    // several rows the last one wins.
    std::string out = "<none>";
    const auto res = db.query(sql, {}, [&](const Row& row) { out = row.text(0); });
    EXPECT_FALSE(res.err) << res.err.text();
    return out;
  }

  // Must stay above path_: members are initialised in declaration order, and path_ is built from
  // this directory. A Database local to a test body is gone before the directory is removed.
  TempDir dir_;
  std::string path_ = dir_.file("test.db");
};

TEST_F(DatabaseTest, OpenCreatesTheFileWithTheConnectionSettings) {
  auto db = open();
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_EQ(db->idleConnections(), 1u);  // the first connection, kept for reuse
  // Settings are read through the layer, not through RawDb, because apart from the journal mode
  // they belong to the connection and another connection would report its own.
  EXPECT_EQ(single(*db, "PRAGMA locking_mode"), "normal");
  EXPECT_EQ(single(*db, "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(single(*db, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(single(*db, "PRAGMA foreign_keys"), "0");
  // open() passed the default here, so this pins kDefaultBusyTimeoutMs to 5000 ms.
  EXPECT_EQ(single(*db, "PRAGMA busy_timeout"), "5000");
}

TEST_F(DatabaseTest, BusyTimeoutCanBeChosen) {
  auto db = open(250);
  EXPECT_EQ(single(*db, "PRAGMA busy_timeout"), "250");
}

TEST_F(DatabaseTest, OpenFailureIsLoggedAndReturned) {
  StdoutCapture out;
  // Passed to open explicitly, so the logged line number is that of this statement and not of the
  // call below.
  const std::source_location here = std::source_location::current();
  // SQLite creates a missing file but not a missing directory, which makes this open fail.
  auto [db, err] = Database::open(dir_.file("missing/test.db"), 5000, here);
  const std::string text = out.finish();
  EXPECT_EQ(db, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "unable to open database file");
  // MatchesRegex must match the entire text, so the closing .* takes in the rest of the entry. The
  // exact remainder is compared as a plain substring below, where brackets need no escaping.
  EXPECT_THAT(text, MatchesRegex("\r\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*"));
  EXPECT_THAT(
      text, HasSubstr("\033[35mtests/unit/sqlite/database_test.cpp:" + std::to_string(here.line()) +
                      "\n\033[0m\033[31m[error] \033[0mfailed to initialize database, got "
                      "error unable to open database file\n"));
}

// Raises or drops a capability in this thread's effective set: as root, a
// file's mode bars nobody without CAP_DAC_OVERRIDE dropped.
bool setEffective(int cap, bool on) {
  // Pid 0 means the calling thread. The current sets are read first, so that writing them back
  // changes one bit only.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the interface splits 64 capability bits over two 32-bit elements; a single
  // element would be overrun by the kernel's copy.
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // The capability number picks element cap / 32 and bit cap % 32: CAP_DAC_OVERRIDE is 1, so
  // element 0 and mask 2.
  const std::uint32_t bit = 1u << (cap % 32);
  if (on) {
    data[cap / 32].effective |= bit;
  } else {
    // Only the effective set is changed. The permitted set keeps the bit, which is what allows it
    // to be raised again later.
    data[cap / 32].effective &= ~bit;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

// The engine would open a file it may not write read-only, and every write
// would fail: such a store is refused at the start.
TEST_F(DatabaseTest, AFileThatMayNotBeWrittenIsRefused) {
  { auto db = open(); }
  // The layer has created the file and closed it by now, so the second open meets an existing
  // store with mode 0444.
  ASSERT_EQ(::chmod(path_.c_str(), 0444), 0);
  ASSERT_TRUE(setEffective(CAP_DAC_OVERRIDE, false));
  StdoutCapture out;
  auto [db, err] = Database::open(path_, 5000);
  const std::string text = out.finish();
  // Other tests may follow in this process, so the capability is put back. For an ordinary user
  // who never held it this call fails, and the result is ignored on purpose.
  setEffective(CAP_DAC_OVERRIDE, true);
  ::chmod(path_.c_str(), 0644);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(err.text(), "attempt to write a readonly database");
  EXPECT_THAT(text, HasSubstr("failed to initialize database, got error attempt to write a "
                              "readonly database\n"));
}

TEST_F(DatabaseTest, BindsTextsIntegersNullsAndTimes) {
  auto db = open();
  ASSERT_FALSE(db->exec("CREATE TABLE t (a text, b integer, c datetime, d text, e integer)").err);
  // 1600000000 is 2020-09-13 12:26:40 UTC. With the nine-hour offset the stored clock reads
  // 21:26:40, and the half second becomes .5.
  base::Time t = base::fromUnix(1600000000, 500000000);
  t.offset = 9 * 3600;
  t.zone = nullptr;
  // One argument for each mark, in order. The empty text must arrive as text and not as NULL,
  // which typeof(a) tells apart.
  const Arg args[] = {std::string_view(""), std::int64_t{-42}, t, nullptr, std::uint64_t{7}};
  const auto res = db->transact("INSERT INTO t VALUES (?,?,?,?,?)", args);
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_EQ(res.rows, 1);
  EXPECT_EQ(res.lastInsertId, 1);

  RawDb raw(path_);
  // A datetime column has numeric affinity in SQLite, but this text does not look like a number,
  // so it stays text with its offset.
  EXPECT_EQ(raw.rows("SELECT typeof(a), a, typeof(b), b, typeof(c), c, typeof(d), e FROM t"),
            (std::vector<std::vector<std::string>>{{"text", "", "integer", "-42", "text",
                                                    "2020-09-13 21:26:40.5+09:00", "null", "7"}}));
}

TEST_F(DatabaseTest, RefusesUnsignedValuesBeyondTheSignedRange) {
  auto db = open();
  ASSERT_FALSE(db->exec("CREATE TABLE t (a integer)").err);
  StdoutCapture out;
  // This is 2^63, one more than the largest signed 64-bit integer, and SQLite stores integers as
  // signed 64-bit values.
  const Arg args[] = {std::uint64_t{9223372036854775808u}};
  const auto res = db->transact("INSERT INTO t VALUES (?)", args);
  out.finish();
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err.text(), "uint64 values with high bit set are not supported");
  RawDb raw(path_);
  // The count shows that the value was refused outright and not stored wrapped to a negative
  // number.
  EXPECT_EQ(raw.value("SELECT count(*) FROM t"), "0");
}

TEST_F(DatabaseTest, ReadsTimesByDeclaredType) {
  auto db = open();
  // The row is written outside the layer, so the time columns can hold raw integers as well as
  // text.
  RawDb raw(path_);
  ASSERT_EQ(raw.exec("CREATE TABLE t (a datetime, b DATE, c TimeStamp, d text, e datetime);"
                     "INSERT INTO t VALUES ('2021-03-04 05:06:07.25+09:00', 1600000000,"
                     " 1600000000123, '2021-03-04', NULL)"),
            "");
  std::vector<std::optional<base::Time>> got;
  bool nullE = false;
  const auto res = db->query("SELECT * FROM t", {}, [&](const Row& row) {
    // time() is asked for every column, including the text column and the NULL, since the result
    // depends on the declared type as well as the value.
    for (int i = 0; i < row.columns(); ++i) got.push_back(row.time(i));
    nullE = row.isNull(4);
    EXPECT_EQ(row.text(4), "");
    EXPECT_EQ(row.name(1), "b");
  });
  ASSERT_FALSE(res.err) << res.err.text();
  ASSERT_EQ(got.size(), 5u);
  // 1614834367 is 05:06:07 UTC on that day. The stored clock runs nine hours ahead of UTC, so
  // 32400 seconds are taken off to get the instant.
  base::Time a = base::fromUnix(1614834367 - 9 * 3600, 250000000);
  a.offset = 9 * 3600;
  a.zone = nullptr;
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], base::fromUnix(1600000000));
  // The integer 1600000000123 is read as milliseconds: 1600000000 seconds and 123000000
  // nanoseconds. The shorter 1600000000 in b is read as seconds.
  EXPECT_EQ(got[2], base::fromUnix(1600000000, 123000000));
  EXPECT_EQ(got[3], base::Time{});  // a text column is no time
  // NULL gives an empty optional, unlike the text column above, which gives a default Time that is
  // present.
  EXPECT_FALSE(got[4].has_value());
  EXPECT_TRUE(nullE);
}

TEST_F(DatabaseTest, QueryWithNoRowGivesTheCallersErrorAndLogsIt) {
  auto db = open();
  ASSERT_FALSE(db->exec("CREATE TABLE t (a text)").err);
  // Taking the object's own address in its initialiser is allowed, since its storage already
  // exists and only the address is used.
  const base::Error notFound("nothing here", &notFound);
  const Arg args[] = {std::string_view(R"(x"y)")};
  StdoutCapture out;
  const std::source_location here = std::source_location::current();
  // The table is empty, so the statement itself succeeds; the error comes from the last argument.
  // Without one, a query with no row is no error, as other tests here rely on.
  const auto res = db->query(
      "SELECT * FROM t WHERE a = ?", args, [](const Row&) {}, here, &notFound);
  const std::string text = out.finish();
  EXPECT_TRUE(res.err.is(notFound));
  EXPECT_EQ(res.rows, 0);
  // Goes into the pattern unescaped: its dots match any character and so also themselves.
  const std::string loc = "tests/unit/sqlite/database_test.cpp:" + std::to_string(here.line());
  EXPECT_THAT(text, MatchesRegex("\r\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                 "\033\\[31;1m" +
                                 loc +
                                 " \033\\[35;1mnothing here\n"
                                 "\033\\[0m\033\\[33m\\[[0-9]+\\.[0-9]{3}ms\\] "
                                 "\033\\[34;1m\\[rows:0\\]\033\\[0m "
                                 "SELECT \\* FROM t WHERE a = \"x\\\\\"y\"\n"));
}

TEST_F(DatabaseTest, SuccessfulFastStatementsLogNothing) {
  auto db = open();
  // Started after open, so the text covers just the three statements. It stays empty only while
  // each of them runs below the 200 ms limit for slow ones.
  StdoutCapture out;
  ASSERT_FALSE(db->exec("CREATE TABLE t (a text)").err);
  const Arg args[] = {std::string_view("v")};
  ASSERT_FALSE(db->transact("INSERT INTO t VALUES (?)", args).err);
  ASSERT_FALSE(db->query("SELECT * FROM t", {}, [](const Row&) {}).err);
  EXPECT_EQ(out.finish(), "");
}

TEST_F(DatabaseTest, FailedTransactionIsRolledBackAndReturnsTheEngineError) {
  auto db = open();
  ASSERT_FALSE(db->exec("CREATE TABLE t (id integer, v text, PRIMARY KEY (id))").err);
  const Arg first[] = {std::int64_t{1}, std::string_view("a")};
  ASSERT_FALSE(db->transact("INSERT INTO t VALUES (?,?)", first).err);

  StdoutCapture out;
  // The same arguments again: key 1 is already taken, so the insert breaks the primary key.
  const auto res = db->transact("INSERT INTO t VALUES (?,?)", first);
  const std::string text = out.finish();
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err.text(), "UNIQUE constraint failed: t.id");
  EXPECT_THAT(text, HasSubstr("UNIQUE constraint failed: t.id\n"));
  EXPECT_THAT(text, HasSubstr("INSERT INTO t VALUES (1,\"a\")\n"));

  // No transaction is left open: another connection can take the write lock
  // at once.
  RawDb raw(path_);
  // RawDb sets no busy timeout, so a lock left behind would fail this immediately instead of being
  // waited out.
  EXPECT_EQ(raw.exec("BEGIN EXCLUSIVE; COMMIT"), "");
  EXPECT_EQ(raw.value("SELECT count(*) FROM t"), "1");
}

TEST_F(DatabaseTest, LockedFileFailsAfterTheBusyTimeout) {
  auto db = open(100);
  ASSERT_FALSE(db->exec("CREATE TABLE t (a text)").err);
  RawDb raw(path_);
  // With a rollback journal an exclusive lock keeps out readers as well as writers, so both
  // statements below fail.
  ASSERT_EQ(raw.exec("BEGIN EXCLUSIVE"), "");

  StdoutCapture out;
  const Arg args[] = {std::string_view("v")};
  const auto write = db->transact("INSERT INTO t VALUES (?)", args);
  const auto read = db->query("SELECT * FROM t", {}, [](const Row&) {});
  const std::string text = out.finish();
  EXPECT_EQ(write.err.text(), "database is locked");
  EXPECT_EQ(read.err.text(), "database is locked");
  EXPECT_THAT(text, HasSubstr("\033[35;1mdatabase is locked\n"));

  ASSERT_EQ(raw.exec("COMMIT"), "");
  // The connections must be usable again after a timeout, with no transaction left half open.
  EXPECT_FALSE(db->transact("INSERT INTO t VALUES (?)", args).err);
}

TEST_F(DatabaseTest, StatementWaitingLongForTheLockIsLoggedAsSlow) {
  auto db = open();
  ASSERT_FALSE(db->exec("CREATE TABLE t (a text)").err);
  RawDb raw(path_);
  ASSERT_EQ(raw.exec("BEGIN EXCLUSIVE"), "");
  std::thread holder([&] {
    // Twice the 200 ms limit, to leave room for a late start of the query, and far below the
    // default busy timeout of 5000 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    raw.exec("COMMIT");
  });
  StdoutCapture out;
  const auto start = std::chrono::steady_clock::now();
  const auto res = db->query("SELECT count(*) FROM t", {}, [](const Row&) {});
  const auto waited = std::chrono::steady_clock::now() - start;
  const std::string text = out.finish();
  // Joined before the ASSERT and the skip below: both return from the test, and destroying a
  // joinable thread ends the program.
  holder.join();
  ASSERT_FALSE(res.err) << res.err.text();
  // If this thread was held up before the query, the lock may already be free and the statement is
  // rightly not slow.
  if (waited < std::chrono::milliseconds(200)) GTEST_SKIP() << "the lock was gone too soon";
  EXPECT_THAT(text, MatchesRegex("\r\n[0-9/]{10} [0-9:]{8} \033\\[32mtests/unit/sqlite/"
                                 "database_test.cpp:[0-9]+ \033\\[33mSLOW SQL >= 200ms\n"
                                 "\033\\[0m\033\\[31;1m\\[[0-9]+\\.[0-9]{3}ms\\] "
                                 "\033\\[33m\\[rows:1\\]\033\\[35m SELECT count\\(\\*\\) FROM "
                                 "t\033\\[0m\n"));
}

TEST_F(DatabaseTest, PoolReusesIdleConnectionsAndOpensMoreOnDemand) {
  auto db = open();
  for (int i = 0; i < 5; ++i) single(*db, "SELECT 1");
  EXPECT_EQ(db->idleConnections(), 1u);

  // A statement run while another holds its connection gets a second one.
  const auto res = db->query("SELECT 1", {}, [&](const Row&) {
    // The callback runs while the outer statement still holds the only connection, so the pool is
    // empty and the inner query must open another.
    EXPECT_EQ(db->idleConnections(), 0u);
    EXPECT_EQ(single(*db, "PRAGMA busy_timeout"), "5000");
  });
  ASSERT_FALSE(res.err);
  // Both connections went back to the pool once their statements ended.
  EXPECT_EQ(db->idleConnections(), 2u);
}

// Once the open file is no longer at its name, no connection is opened to
// whatever is there now: reads would mix two stores, and none makes a file.
TEST_F(DatabaseTest, NoConnectionIsOpenedOnceTheFileWasMovedOrRemoved) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    auto db = open();
    ASSERT_FALSE(db->query("CREATE TABLE IF NOT EXISTS t (x)", {}, [](const Row&) {}).err);
    // On Linux this removes only the name; the open connection keeps reading the old file through
    // its descriptor.
    std::filesystem::remove(path_);
    // The temporary RawDb closes at the end of this statement, leaving a different file under the
    // same name.
    if (replaced) RawDb(path_).exec("CREATE TABLE other (y)");
    EXPECT_TRUE(db->fileMoved());
    EXPECT_EQ(single(*db, "SELECT count(*) FROM t"), "0") << "the open connection reads on";
    // The outer query takes the one pooled connection, so the inner one needs a new connection and
    // is refused.
    const auto res = db->query("SELECT 1", {}, [&](const Row&) {
      const auto inner = db->query("SELECT count(*) FROM t", {}, [](const Row&) {});
      EXPECT_EQ(inner.err.text(), Database::kFileMoved);
    });
    EXPECT_FALSE(res.err) << res.err.text();
    // In the removed case this shows that the refused attempt did not create an empty file.
    EXPECT_EQ(std::filesystem::exists(path_), replaced);
    // Closed before the name is cleared, so the next round starts with a new file and a new pool.
    db.reset();
    std::filesystem::remove(path_);
  }
}

TEST_F(DatabaseTest, ConcurrentWritersAllSucceed) {
  auto db = open();
  ASSERT_FALSE(db->exec("CREATE TABLE t (id integer, a integer, PRIMARY KEY (id))").err);
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Only a is given; SQLite assigns id itself. The values do not overlap between threads,
        // for example 7000 to 7019 for the last one.
        const Arg args[] = {std::int64_t{t * 1000 + i}};
        if (db->transact("INSERT INTO t (a) VALUES (?)", args).err) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 20 inserts each must leave 160 distinct ids, so no write was lost.
  EXPECT_EQ(single(*db, "SELECT count(DISTINCT id) FROM t"), std::to_string(kThreads * kEach));
  EXPECT_LE(db->idleConnections(), static_cast<std::size_t>(kThreads));
}

TEST_F(DatabaseTest, ColumnNamesOfAnEmptyTable) {
  auto db = open();
  ASSERT_FALSE(db->exec("CREATE TABLE t (x integer, `key` text)").err);
  std::vector<std::string> names;
  // The names come from the prepared statement, so they are there without a row, and the backticks
  // around key are not part of the name.
  const auto res = db->columnNames("SELECT * FROM t LIMIT 1", names);
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.rows, 0);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "key"}));
}

TEST_F(DatabaseTest, PrepareErrorIsTheEngineText) {
  auto db = open();
  StdoutCapture out;
  // The missing table is found while the statement is being prepared; the capture only keeps the
  // logged error out of the test output.
  const auto res = db->query("SELECT * FROM devices", {}, [](const Row&) {});
  out.finish();
  EXPECT_EQ(res.err.text(), "no such table: devices");
}

}  // namespace
