// The change epoch, statements run inside a write transaction, and the write
// turns of one Database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

class EpochTest : public testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests may use db_ unchecked.
  // Creating the table is itself a write, done before any epoch is taken.
  void SetUp() override {
    auto [db, err] = Database::open(path_);
    ASSERT_FALSE(err) << err.text();
    db_ = std::move(db);
    ASSERT_FALSE(db_->exec("CREATE TABLE t (id integer, a text, PRIMARY KEY (id))").err);
  }

  // An error fails the test without stopping it, and the value is returned all the same.
  std::uint64_t epoch() {
    auto [value, err] = db_->changeEpoch();
    EXPECT_FALSE(err) << err.text();
    return value;
  }

  TempDir dir_;
  std::string path_ = dir_.file("test.db");
  // Declared last and so destroyed first: the connections close before dir_ removes the directory.
  std::unique_ptr<Database> db_;
};

TEST_F(EpochTest, StaysWhileNothingIsWrittenAndGrowsWithEveryKindOfWrite) {
  const std::uint64_t first = epoch();
  // Asking for the epoch must not raise it, or a caller that compares two values would see a
  // change each time.
  EXPECT_EQ(epoch(), first);
  ASSERT_FALSE(db_->query("SELECT * FROM t", {}, [](const Row&) {}).err);
  EXPECT_EQ(epoch(), first);

  const Arg args[] = {std::string_view("x")};
  ASSERT_FALSE(db_->transact("INSERT INTO t (a) VALUES (?)", args).err);
  const std::uint64_t afterTransact = epoch();
  // The tests ask only that the value grows, not by how much, so the size of a step is free to
  // change.
  EXPECT_GT(afterTransact, first);
  EXPECT_EQ(epoch(), afterTransact);

  ASSERT_FALSE(db_->exec("UPDATE t SET a = 'y'").err);
  const std::uint64_t afterExec = epoch();
  EXPECT_GT(afterExec, afterTransact);

  // A commit by another process's connection is found by the next look.
  RawDb raw(path_);
  // This commit does not pass through db_, so the layer can learn of it only from the file.
  ASSERT_EQ(raw.exec("INSERT INTO t (a) VALUES ('z')"), "");
  const std::uint64_t afterOther = epoch();
  EXPECT_GT(afterOther, afterExec);
  EXPECT_EQ(epoch(), afterOther);
}

TEST_F(EpochTest, AnotherCommitIsFoundOnEveryPooledConnection) {
  // Two connections in the pool: one is busy while the other is asked.
  std::uint64_t inner = 0;
  // The outer query holds one connection while epoch() runs on a second. Both are idle afterwards,
  // and the steps below find two connections that have already looked at the file.
  ASSERT_FALSE(db_->query("SELECT 1", {}, [&](const Row&) { inner = epoch(); }).err);
  const std::uint64_t settled = epoch();
  RawDb raw(path_);
  ASSERT_EQ(raw.exec("INSERT INTO t (a) VALUES ('z')"), "");
  std::uint64_t busy = 0;
  // Asked again from inside a query, so that one pooled connection answers while the other is
  // busy.
  ASSERT_FALSE(db_->query("SELECT 1", {}, [&](const Row&) { busy = epoch(); }).err);
  EXPECT_GT(busy, settled);
  // Compared with settled and not with busy: whether the same commit raises the value a second
  // time is left open.
  EXPECT_GT(epoch(), settled);
  EXPECT_GT(settled, 0u);
  EXPECT_GT(inner, 0u);
}

TEST_F(EpochTest, ReadInsideTheTransactionSeesTheWriteAndItsRowId) {
  const Arg args[] = {std::string_view("v")};
  std::string seen;
  std::int64_t id = 0;
  const auto res = db_->transact(
      "INSERT INTO t (a) VALUES (?)", args,
      [&](Database::Transaction& tx, const sqlite::Result& written) {
        // The callback gets the result of the write while the transaction is open, so the new row
        // id can serve as the key of the read.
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

TEST_F(EpochTest, FailedReadInsideTheTransactionIsLoggedAfterItAndKeepsTheWrite) {
  const base::Error missing("nothing", &missing);
  const Arg args[] = {std::string_view("v")};
  StdoutCapture out;
  const auto res = db_->transact(
      "INSERT INTO t (a) VALUES (?)", args, [&](Database::Transaction& tx, const sqlite::Result&) {
        // The read matches no row and gets the caller's error. That error stays with the read:
        // transact still succeeds.
        EXPECT_TRUE(tx.query(
                          "SELECT a FROM t WHERE id = 99", {}, [](const Row&) {}, {}, &missing)
                        .err.is(missing));
      });
  const std::string text = out.finish();
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_THAT(text, HasSubstr("nothing\n"));
  EXPECT_THAT(text, HasSubstr("SELECT a FROM t WHERE id = 99\n"));
  RawDb raw(path_);
  // Counted on another connection, which sees only committed rows, so the write was kept.
  EXPECT_EQ(raw.value("SELECT count(*) FROM t"), "1");
}

TEST_F(EpochTest, ReadAfterAFailedWriteDoesNotRun) {
  ASSERT_FALSE(db_->exec("INSERT INTO t (id, a) VALUES (1, 'a')").err);
  // Id 1 exists already, so the insert fails and the callback, which would rely on its result,
  // must not be called.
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

TEST_F(EpochTest, TurnWaitCountsAgainstTheBusyTimeout) {
  // A second Database on the same file with a timeout of one second; the fixture's own keeps the
  // default.
  auto [db, err] = Database::open(path_, 1000);
  ASSERT_FALSE(err);
  RawDb raw(path_);
  ASSERT_EQ(raw.exec("BEGIN EXCLUSIVE"), "");
  // Two writers of one Database against a file locked by someone else: both
  // give up after about the busy timeout, not the second after twice that.
  std::vector<std::thread> writers;
  std::atomic<int> locked{0};
  const auto start = std::chrono::steady_clock::now();
  // The redirection affects the whole process, so it starts before the writers and ends after they
  // are joined.
  StdoutCapture out;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&] {
      const Arg args[] = {std::string_view("w")};
      if (db->transact("INSERT INTO t (a) VALUES (?)", args).err.text() == "database is locked") {
        ++locked;
      }
    });
  }
  for (auto& w : writers) w.join();
  const auto waited = std::chrono::steady_clock::now() - start;
  out.finish();
  ASSERT_EQ(raw.exec("COMMIT"), "");
  EXPECT_EQ(locked.load(), 2);
  // Two full timeouts in a row would take at least 2000 ms. The bound lies just below that and
  // leaves 900 ms of slack over a single timeout.
  EXPECT_LT(waited, std::chrono::milliseconds(1900));
}

}  // namespace
