// The file stamp, read transactions, statements run inside a write
// transaction, and the write turns of one Database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sqlite/database.hpp"
#include "test_support.hpp"

namespace {

using sqlite::Arg;
using sqlite::Database;
using sqlite::Row;
using testing::HasSubstr;
using testsupport::RawDb;
using testsupport::StdoutCapture;
using testsupport::TempDir;

// Gives each test its own directory and database file with an empty table t. Members are built in
// order: path_ takes its name from dir_, and db_ comes last, so it is destroyed before the
// directory object it depends on.
class TransactionTest : public testing::Test {
 protected:
  void SetUp() override {
    auto [db, err] = Database::open(path_);
    ASSERT_FALSE(err) << err.text();
    db_ = std::move(db);
    // An integer column that is the whole primary key is SQLite's rowid, so an insert that leaves
    // out id gets 1 in the empty table, and lastInsertId can be looked up as id.
    ASSERT_FALSE(db_->exec("CREATE TABLE t (id integer, a text, PRIMARY KEY (id))").err);
  }

  // A missing stamp is recorded as a failure and comes back as 0, because ASSERT cannot be used in
  // a function that returns a value.
  std::uint32_t stamp() {
    const auto value = db_->fileStamp();
    EXPECT_TRUE(value.has_value());
    return value.value_or(0);
  }

  TempDir dir_;
  std::string path_ = dir_.file("test.db");
  std::unique_ptr<Database> db_;
};

TEST(FileStamp, NoneBeforeTheFileHasAHeader) {
  TempDir dir;
  auto [db, err] = Database::open(dir.file("new.db"));
  ASSERT_FALSE(err) << err.text();
  // SQLite leaves a new database file empty until the first write, so there is nothing to read a
  // stamp from until CREATE TABLE commits.
  EXPECT_FALSE(db->fileStamp().has_value());
  ASSERT_FALSE(db->exec("CREATE TABLE t (a text)").err);
  EXPECT_TRUE(db->fileStamp().has_value());
}

TEST_F(TransactionTest, StampStaysWhileNothingIsWrittenAndChangesWithEveryCommit) {
  const std::uint32_t first = stamp();
  ASSERT_FALSE(db_->query("SELECT * FROM t", {}, [](const Row&) {}).err);
  EXPECT_EQ(stamp(), first);

  const Arg args[] = {std::string_view("x")};
  ASSERT_FALSE(db_->transact("INSERT INTO t (a) VALUES (?)", args).err);
  const std::uint32_t afterTransact = stamp();
  EXPECT_NE(afterTransact, first);

  // The row inserted above gives the UPDATE something to change; without a changed row there would
  // be nothing to commit.
  ASSERT_FALSE(db_->exec("UPDATE t SET a = 'y'").err);
  const std::uint32_t afterExec = stamp();
  EXPECT_NE(afterExec, afterTransact);

  // Another connection's commit, as another process's would.
  RawDb raw(path_);
  ASSERT_EQ(raw.exec("INSERT INTO t (a) VALUES ('z')"), "");
  EXPECT_NE(stamp(), afterExec);
}

TEST_F(TransactionTest, ReadGivesTheStampOfWhatItRead) {
  std::optional<std::uint32_t> at;
  std::vector<std::string> seen;
  const auto reads = [&](Database::Transaction& tx) {
    // Cleared on entry, so that seen holds the rows of the latest run alone when the same callback
    // is used for the second read.
    seen.clear();
    return tx.query("SELECT a FROM t", {}, [&](const Row& row) { seen.emplace_back(row.text(0)); })
        .err;
  };
  ASSERT_FALSE(db_->read(reads, at));
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, stamp());

  RawDb raw(path_);
  ASSERT_EQ(raw.exec("INSERT INTO t (a) VALUES ('z')"), "");
  // The second read overwrites at, so the old stamp is copied out first.
  const std::uint32_t before = *at;
  ASSERT_FALSE(db_->read(reads, at));
  EXPECT_EQ(seen, std::vector<std::string>{"z"});
  ASSERT_TRUE(at.has_value());
  EXPECT_NE(*at, before);
  // Nothing writes between the read and this call, so the two stamps must agree.
  EXPECT_EQ(*at, stamp());
}

TEST_F(TransactionTest, FailedReadGivesItsErrorAndNoStamp) {
  // Starts with a value, so the check below proves that a failed read clears it.
  std::optional<std::uint32_t> at = 7;
  StdoutCapture out;
  const base::Error err = db_->read(
      [](Database::Transaction& tx) {
        return tx.query("SELECT * FROM missing", {}, [](const Row&) {}).err;
      },
      at);
  const std::string text = out.finish();
  EXPECT_EQ(err.text(), "no such table: missing");
  EXPECT_FALSE(at.has_value());
  EXPECT_THAT(text, HasSubstr("SELECT * FROM missing\n"));
  // The connection went back without an open transaction.
  const Arg args[] = {std::string_view("after")};
  EXPECT_FALSE(db_->transact("INSERT INTO t (a) VALUES (?)", args).err);
}

TEST_F(TransactionTest, WalFileGivesNoStamp) {
  RawDb raw(path_);
  ASSERT_EQ(raw.value("PRAGMA journal_mode = WAL"), "wal");
  ASSERT_EQ(raw.exec("INSERT INTO t (a) VALUES ('w')"), "");
  EXPECT_FALSE(db_->fileStamp().has_value());
  std::optional<std::uint32_t> at;
  ASSERT_FALSE(db_->read(
      [](Database::Transaction& tx) {
        return tx.query("SELECT * FROM t", {}, [](const Row&) {}).err;
      },
      at));
  // The read itself succeeds; only the stamp is withheld.
  EXPECT_FALSE(at.has_value());
}

TEST_F(TransactionTest, ReadInsideTheTransactionSeesTheWriteAndItsRowId) {
  const Arg args[] = {std::string_view("v")};
  std::string seen;
  std::int64_t id = 0;
  // The callback queries by the id it was just handed: the first row gets 1, and the lookup of 1
  // through tx finds "v". The same id must then come back in the result.
  const auto res = db_->transact(
      "INSERT INTO t (a) VALUES (?)", args,
      [&](Database::Transaction& tx, const sqlite::Result& written) {
        id = written.lastInsertId;
        const Arg key[] = {written.lastInsertId};
        EXPECT_FALSE(tx.query("SELECT a FROM t WHERE id = ?", key, [&](const Row& row) {
                         seen = row.text(0);
                       }).err);
      });
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_EQ(res.lastInsertId, 1);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(seen, "v");
}

TEST_F(TransactionTest, FailedReadInsideTheTransactionIsLoggedAfterItAndKeepsTheWrite) {
  const base::Error missing("nothing", &missing);
  const Arg args[] = {std::string_view("v")};
  StdoutCapture out;
  const auto res = db_->transact(
      "INSERT INTO t (a) VALUES (?)", args, [&](Database::Transaction& tx, const sqlite::Result&) {
        // No row has id 99, so the query ends with the error passed in for that case, and is()
        // recognises it.
        EXPECT_TRUE(tx.query(
                          "SELECT a FROM t WHERE id = 99", {}, [](const Row&) {}, {}, &missing)
                        .err.is(missing));
      });
  const std::string text = out.finish();
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_THAT(text, HasSubstr("nothing\n"));
  EXPECT_THAT(text, HasSubstr("SELECT a FROM t WHERE id = 99\n"));
  // A second connection sees only committed rows, so a count of 1 shows that the failed query did
  // not roll the insert back.
  RawDb raw(path_);
  EXPECT_EQ(raw.value("SELECT count(*) FROM t"), "1");
}

TEST_F(TransactionTest, ReadAfterAFailedWriteDoesNotRun) {
  ASSERT_FALSE(db_->exec("INSERT INTO t (id, a) VALUES (1, 'a')").err);
  const Arg args[] = {std::int64_t{1}, std::string_view("b")};
  bool ran = false;
  StdoutCapture out;
  const auto res =
      db_->transact("INSERT INTO t (id, a) VALUES (?, ?)", args,
                    [&](Database::Transaction&, const sqlite::Result&) { ran = true; });
  out.finish();
  EXPECT_EQ(res.err.text(), "UNIQUE constraint failed: t.id");
  EXPECT_FALSE(ran);
}

TEST_F(TransactionTest, TurnWaitCountsAgainstTheBusyTimeout) {
  // With a busy timeout of 1000 ms, two waits that overlap end after about 1000 ms, while two in a
  // row need about 2000. The limit of 1900 below separates the two.
  auto [db, err] = Database::open(path_, 1000);
  ASSERT_FALSE(err);
  RawDb raw(path_);
  ASSERT_EQ(raw.exec("BEGIN EXCLUSIVE"), "");
  // Two writers of one Database against a file locked by someone else: both
  // give up after about the busy timeout, not the second after twice that.
  std::vector<std::thread> writers;
  std::atomic<int> locked{0};
  const auto start = std::chrono::steady_clock::now();
  StdoutCapture out;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&] {
      const Arg args[] = {std::string_view("w")};
      if (db->transact("INSERT INTO t (a) VALUES (?)", args).err.text() == "database is locked") {
        ++locked;
      }
    });
  }
  // The writers are joined before the COMMIT, since releasing the lock earlier would let one of
  // them succeed.
  for (auto& w : writers) w.join();
  const auto waited = std::chrono::steady_clock::now() - start;
  out.finish();
  ASSERT_EQ(raw.exec("COMMIT"), "");
  EXPECT_EQ(locked.load(), 2);
  EXPECT_LT(waited, std::chrono::milliseconds(1900));
}

}  // namespace
