// What the layer counts for the monitoring page: every statement, the failed
// ones, and the statements that waited for a locked file; and the probe's
// own bound on that wait.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include "metrics/metrics.hpp"
#include "sqlite/database.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using sqlite::Database;
using sqlite::Row;
using testsupport::RawDb;
using testsupport::StdoutCapture;
using testsupport::TempDir;

struct Counts {
  double statements = 0, failures = 0, busyWaits = 0;
};

double sample(const std::string& page, const std::string& name) {
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + " ", 0) == 0) return std::strtod(line.c_str() + name.size() + 1, nullptr);
  }
  return -1;
}

Counts counts() {
  const std::string page = metrics::render();
  return {sample(page, "yardmaster_store_statements_total"),
          sample(page, "yardmaster_store_statement_failures_total"),
          sample(page, "yardmaster_store_busy_waits_total")};
}

class FiguresTest : public testing::Test {
 protected:
  std::unique_ptr<Database> open(int busyTimeoutMs) {
    auto [db, err] = Database::open(path_, busyTimeoutMs);
    EXPECT_FALSE(err) << err.text();
    if (db) {
      EXPECT_FALSE(db->exec("CREATE TABLE IF NOT EXISTS t (a text)").err);
    }
    return std::move(db);
  }
  // The change of the counts over `step`.
  template <class Step>
  Counts grew(Step step) {
    const Counts before = counts();
    StdoutCapture quiet;  // failed statements are logged
    step();
    quiet.finish();
    const Counts after = counts();
    return {after.statements - before.statements, after.failures - before.failures,
            after.busyWaits - before.busyWaits};
  }

  TempDir dir_;
  std::string path_ = dir_.file("test.db");
};

TEST_F(FiguresTest, EveryStatementCountsAndFailuresAlso) {
  auto db = open(5000);
  const Counts c = grew([&] {
    EXPECT_FALSE(db->query("SELECT * FROM t", {}, [](const Row&) {}).err);
    EXPECT_FALSE(db->transact("INSERT INTO t VALUES ('x')", {}).err);
    EXPECT_TRUE(db->query("SELECT * FROM missing", {}, [](const Row&) {}).err);
    EXPECT_TRUE(db->exec("INSERT INTO missing VALUES (1)").err);
  });
  EXPECT_EQ(c.statements, 4);
  EXPECT_EQ(c.failures, 2);
  EXPECT_EQ(c.busyWaits, 0);
}

// A locked file: the statement waits out its busy timeout (one wait, however
// many sleeps) and fails.
TEST_F(FiguresTest, StatementThatWaitedForTheLockCountsOnce) {
  auto db = open(60);
  RawDb raw(path_);
  ASSERT_EQ(raw.exec("BEGIN EXCLUSIVE"), "");
  const Counts c = grew([&] {
    EXPECT_EQ(db->query("SELECT * FROM t", {}, [](const Row&) {}).err.text(), "database is locked");
    EXPECT_EQ(db->transact("INSERT INTO t VALUES ('x')", {}).err.text(), "database is locked");
  });
  EXPECT_EQ(c.statements, 2);
  EXPECT_EQ(c.failures, 2);
  EXPECT_EQ(c.busyWaits, 2);
  ASSERT_EQ(raw.exec("COMMIT"), "");
  const Counts after =
      grew([&] { EXPECT_FALSE(db->query("SELECT * FROM t", {}, [](const Row&) {}).err); });
  EXPECT_EQ(after.busyWaits, 0);
}

// The probe waits for the lock no longer than told (and never past the busy
// timeout), then the connection has its own busy timeout again.
TEST_F(FiguresTest, ProbeBoundsItsWaitForTheLock) {
  auto db = open(5000);
  RawDb raw(path_);
  ASSERT_EQ(raw.exec("BEGIN EXCLUSIVE"), "");
  const Counts atOnce = grew([&] {
    EXPECT_EQ(db->probe("SELECT 1 FROM t LIMIT 1", 0ms).err.text(), "database is locked");
  });
  EXPECT_EQ(atOnce.busyWaits, 0);
  const Counts waited = grew([&] {
    EXPECT_EQ(db->probe("SELECT 1 FROM t LIMIT 1", 30ms).err.text(), "database is locked");
  });
  EXPECT_EQ(waited.busyWaits, 1);
  EXPECT_EQ(waited.failures, 1);
  ASSERT_EQ(raw.exec("COMMIT"), "");

  EXPECT_FALSE(db->probe("SELECT 1 FROM t LIMIT 1", 30ms).err);
  EXPECT_EQ(db->idleConnections(), 1u);
  std::string timeout;
  db->query("PRAGMA busy_timeout", {}, [&](const Row& row) { timeout = row.text(0); });
  EXPECT_EQ(timeout, "5000");
  EXPECT_EQ(db->probe("SELECT 1 FROM missing", 30ms).err.text(), "no such table: missing");
}

}  // namespace
