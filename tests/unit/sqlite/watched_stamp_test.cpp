// The file stamp told from a watch of the file: for a request looked at
// after a change, never the stamp from before it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/change_queue.hpp"
#include "sqlite/database.hpp"
#include "test_support.hpp"

namespace {

using sqlite::Arg;
using sqlite::Database;
using testsupport::RawDb;
using testsupport::TempDir;

// One way to change the file. The name becomes the end of the test's name, so it may hold only
// letters, digits and underscores; make gets both the open database and the path, for changes from
// inside and from outside.
struct StampChange {
  const char* name;
  std::function<void(Database& db, const std::string& path)> make;
};

class WatchedStamp : public testing::TestWithParam<StampChange> {
 protected:
  void SetUp() override {
    auto [db, err] = Database::open(path_);
    ASSERT_FALSE(err) << err.text();
    db_ = std::move(db);
    // The table is created before the watch starts, so the file has a stamp when the first look is
    // made.
    ASSERT_FALSE(db_->exec("CREATE TABLE t (id integer, a text, PRIMARY KEY (id))").err);
    db_->watchFile(queue_);
  }

  // As a request's listing asks: after a look made for it.
  std::optional<std::uint32_t> told() { return db_->fileStamp(queue_->look()); }

  TempDir dir_;
  std::string path_ = dir_.file("test.db");
  // Shared, because the database is handed the same queue that the test goes on calling look() on.
  std::shared_ptr<base::ChangeQueue> queue_ = std::make_shared<base::ChangeQueue>();
  std::unique_ptr<Database> db_;
};

TEST_P(WatchedStamp, TheNextLookTellsTheStampAfterTheChange) {
  // Asked twice with no change between, the answers must be equal, and equal to a direct read
  // without a look.
  const auto first = told();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(told(), first);
  EXPECT_EQ(told(), db_->fileStamp());
  GetParam().make(*db_, path_);
  // The direct read after the change is the reference. The first look must already tell this
  // value, and the second must keep telling it.
  const auto now = db_->fileStamp();
  EXPECT_EQ(told(), now);
  EXPECT_EQ(told(), now);
  // Where the change leaves no stamp, now is empty and still differs from first, which has a
  // value.
  EXPECT_NE(now, first);
}

// The first three changes commit a row and move the stamp; the last two take it away.
INSTANTIATE_TEST_SUITE_P(
    Changes, WatchedStamp,
    testing::Values(StampChange{"AnotherConnectionsCommit",
                                [](Database&, const std::string& path) {
                                  RawDb raw(path);
                                  // ASSERT leaves only this lambda; the test body carries on with
                                  // its comparisons after a failure here.
                                  ASSERT_EQ(raw.exec("INSERT INTO t (a) VALUES ('z')"), "");
                                }},
                    StampChange{"ItsOwnTransaction",
                                [](Database& db, const std::string&) {
                                  const Arg args[] = {std::string_view("x")};
                                  ASSERT_FALSE(
                                      db.transact("INSERT INTO t (a) VALUES (?)", args).err);
                                }},
                    StampChange{"ItsOwnStatement",
                                [](Database& db, const std::string&) {
                                  ASSERT_FALSE(db.exec("INSERT INTO t (a) VALUES ('y')").err);
                                }},
                    // The file in WAL mode, then truncated: no stamp at all.
                    StampChange{"WalMode",
                                [](Database&, const std::string& path) {
                                  RawDb raw(path);
                                  ASSERT_EQ(raw.value("PRAGMA journal_mode = WAL"), "wal");
                                }},
                    StampChange{"Truncation",
                                [](Database&, const std::string& path) {
                                  std::filesystem::resize_file(path, 0);
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WatchedStampWithoutALook, IsReadEachTime) {
  TempDir dir;
  const std::string path = dir.file("test.db");
  auto [db, err] = Database::open(path);
  ASSERT_FALSE(err) << err.text();
  ASSERT_FALSE(db->exec("CREATE TABLE t (a text)").err);
  auto queue = std::make_shared<base::ChangeQueue>();
  db->watchFile(queue);
  // A look has been answered before the change, so a remembered stamp could exist; kNoLook must
  // not be answered from it.
  const auto first = db->fileStamp(queue->look());
  ASSERT_TRUE(first.has_value());
  RawDb raw(path);
  ASSERT_EQ(raw.exec("INSERT INTO t (a) VALUES ('z')"), "");
  EXPECT_NE(db->fileStamp(base::ChangeQueue::kNoLook), first);
  EXPECT_EQ(db->fileStamp(base::ChangeQueue::kNoLook), db->fileStamp());
}

TEST(WatchedStampWithoutAWatch, IsReadEachTime) {
  TempDir dir;
  const std::string path = dir.file("test.db");
  auto [db, err] = Database::open(path);
  ASSERT_FALSE(err) << err.text();
  ASSERT_FALSE(db->exec("CREATE TABLE t (a text)").err);
  // This queue is never passed to watchFile, so its looks say nothing about the file, and the
  // second call has to find the new stamp by reading.
  base::ChangeQueue queue;
  const auto first = db->fileStamp(queue.look());
  ASSERT_TRUE(first.has_value());
  RawDb raw(path);
  ASSERT_EQ(raw.exec("INSERT INTO t (a) VALUES ('z')"), "");
  EXPECT_NE(db->fileStamp(queue.look()), first);
}

}  // namespace
