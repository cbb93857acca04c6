// One queue of file events for several watchers: a look made after a change
// tells of it, whichever thread drained the event.

#include "base/change_queue.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own with a five-byte store.db and a descriptor open on it.
// Watches are opened through the descriptor while changes go through the path, so a test can
// rename or remove the name and still hold the inode. A test that closes fd_ itself must set it to
// -1, or TearDown closes that number a second time.
class ChangeQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ym-changes-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    file_ = root_ / "store.db";
    // The temporary stream closes at the end of the statement, so the five bytes are in the file
    // before any watch is opened.
    std::ofstream(file_) << "first";
    fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    fs::remove_all(root_);
  }

  // The count a look made now gives.
  static std::optional<std::uint64_t> seen(ChangeQueue& queue, const FileWatch& watch) {
    return watch.changesBefore(queue.look());
  }

  fs::path root_;
  fs::path file_;
  int fd_ = -1;
};

struct FileChange {
  // Becomes the last part of the test's name, so it must be unique in the list and made of
  // letters, digits or underscores.
  const char* name;
  std::function<void(const fs::path& file)> make;
};

class EveryChange : public ChangeQueueTest, public ::testing::WithParamInterface<FileChange> {};

TEST_P(EveryChange, IsCountedByTheNextLook) {
  auto queue = std::make_shared<ChangeQueue>();
  ASSERT_TRUE(queue->usable());
  auto watch = FileWatch::open(queue, fd_);
  ASSERT_NE(watch, nullptr);
  const auto before = seen(*queue, *watch);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(seen(*queue, *watch), before);  // nothing happened
  GetParam().make(file_);
  const auto after = seen(*queue, *watch);
  ASSERT_TRUE(after.has_value());
  // One change may raise several inotify events, so the count has to grow, but by no fixed amount.
  EXPECT_GT(*after, *before);
  EXPECT_EQ(seen(*queue, *watch), after);
}

INSTANTIATE_TEST_SUITE_P(
    FileWatch, EveryChange,
    ::testing::Values(
        FileChange{"Write", [](const fs::path& f) { std::ofstream(f, std::ios::app) << "more"; }},
        FileChange{"WriteOfTheSameBytes",
                   [](const fs::path& f) {
                     // Opened without O_TRUNC and overwritten in place, the file keeps its size
                     // and its bytes, so comparing either would miss this write.
                     const int fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
                     ASSERT_EQ(::pwrite(fd, "first", 5, 0), 5);
                     ::close(fd);
                   }},
        FileChange{"Truncation", [](const fs::path& f) { fs::resize_file(f, 0); }},
        FileChange{"Mode", [](const fs::path& f) { ::chmod(f.c_str(), 0600); }},
        FileChange{"Rename", [](const fs::path& f) { fs::rename(f, f.string() + ".old"); }},
        FileChange{"ReplacedByAnother",
                   [](const fs::path& f) {
                     // The new file is complete before the rename, which takes the name from the
                     // watched inode without writing to that inode.
                     const std::string next = f.string() + ".next";
                     std::ofstream(next) << "second";
                     fs::rename(next, f);
                   }},
        FileChange{"Removal", [](const fs::path& f) { fs::remove(f); }},
        FileChange{"AnotherLink",
                   [](const fs::path& f) { fs::create_hard_link(f, f.string() + ".link"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChangeQueueTest, NoLookMeansNothingIsKnown) {
  auto queue = std::make_shared<ChangeQueue>();
  auto watch = FileWatch::open(queue, fd_);
  ASSERT_NE(watch, nullptr);
  // The 1 comes from no look of this queue, so there is no answer, while changes() gives its count
  // without a look.
  EXPECT_EQ(watch->changesBefore(1), std::nullopt);
  EXPECT_TRUE(watch->changes().has_value());
}

TEST_F(ChangeQueueTest, AWatchLostIsKnownNoMore) {
  auto queue = std::make_shared<ChangeQueue>();
  auto watch = FileWatch::open(queue, fd_);
  ASSERT_NE(watch, nullptr);
  // Shows the watch alive first, so that the empty answers below come from its loss.
  ASSERT_TRUE(seen(*queue, *watch).has_value());
  // The last descriptor closed and the last name gone: the inode goes, and
  // its watch with it.
  ::close(fd_);
  fd_ = -1;
  fs::remove(file_);
  EXPECT_EQ(seen(*queue, *watch), std::nullopt);
  EXPECT_EQ(watch->changes(), std::nullopt);
  EXPECT_EQ(seen(*queue, *watch), std::nullopt);  // for good
}

TEST_F(ChangeQueueTest, NoDescriptorNoWatch) {
  auto queue = std::make_shared<ChangeQueue>();
  EXPECT_EQ(FileWatch::open(queue, -1), nullptr);
  EXPECT_EQ(FileWatch::open(nullptr, fd_), nullptr);
}

// A watcher of the queue's directories, standing in for the static tree's.
class DirectoryWatcher final : public ChangeQueue::Watcher {
 public:
  DirectoryWatcher(ChangeQueue& queue, const fs::path& dir) : queue_(queue) {
    // One hold spans both calls: the watcher is attached before it asks for a watch, and wd_ is
    // set before the hold ends.
    const ChangeQueue::Held held = queue_.hold();
    queue_.attach(*this, held);
    wd_ = queue_.addWatch(*this, dir.c_str(), IN_CREATE | IN_ONLYDIR, held);
  }
  // The queue was given a reference to this object, so it has to be detached before it goes; the
  // queue must outlive it in turn.
  ~DirectoryWatcher() override { queue_.detach(*this); }
  void onEvent(int wd, std::uint32_t mask, std::string_view) override {
    // The kernel reports an overflow with the descriptor -1, which belongs to no watch, so it is
    // told by its mask.
    if (wd == wd_ || (mask & IN_Q_OVERFLOW) != 0) ++events;
  }
  void afterEvents(const ChangeQueue::Held&) override { ++drains; }

  ChangeQueue& queue_;
  int wd_ = -1;
  int events = 0;
  int drains = 0;
};

TEST_F(ChangeQueueTest, EachWatcherHearsOfItsOwnWatchesOnly) {
  auto queue = std::make_shared<ChangeQueue>();
  fs::create_directory(root_ / "tree");
  DirectoryWatcher tree(*queue, root_ / "tree");
  ASSERT_GE(tree.wd_, 0);
  auto watch = FileWatch::open(queue, fd_);
  ASSERT_NE(watch, nullptr);
  const auto before = seen(*queue, *watch);
  std::ofstream(root_ / "tree" / "a") << "a";
  EXPECT_EQ(seen(*queue, *watch), before);
  // The looks before the file was created found nothing for the tree and did not call afterEvents;
  // the one after it did, once.
  EXPECT_EQ(tree.drains, 1);
  std::ofstream(file_, std::ios::app) << "more";
  // An empty optional compares below any number, so a lost count fails here too.
  EXPECT_GT(seen(*queue, *watch), before);
  EXPECT_EQ(tree.drains, 1);
  // The same directory again is the same watch, still the tree's; the file
  // is not the tree's to watch.
  {
    const ChangeQueue::Held held = queue->hold();
    // Within one inotify instance the kernel gives one descriptor per inode, so two watchers
    // asking for the same file would share it.
    EXPECT_EQ(queue->addWatch(tree, (root_ / "tree").c_str(), IN_CREATE, held), tree.wd_);
    EXPECT_EQ(queue->addWatch(tree, file_.c_str(), IN_MODIFY, held), -1);
  }
}

TEST_F(ChangeQueueTest, LostEventsCountAsAChangeOfEveryFile) {
  auto queue = std::make_shared<ChangeQueue>();
  fs::create_directory(root_ / "tree");
  DirectoryWatcher tree(*queue, root_ / "tree");
  auto watch = FileWatch::open(queue, fd_);
  ASSERT_NE(watch, nullptr);
  const auto before = seen(*queue, *watch);
  // More events than the kernel queues (max_queued_events), none of them
  // the file's.
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  limitFile >> limit;
  ASSERT_GT(limit, 0);
  if (limit > 100000) GTEST_SKIP() << "the queue holds " << limit << " events";
  // Runs limit + 1 times with no look in between, so nothing drains the queue. A limit of 16384
  // gives 16385 creations, each under a new name, since the kernel merges identical events that
  // follow each other.
  for (long i = 0; i <= limit; ++i) {
    const std::string name = (root_ / "tree" / std::to_string(i)).string();
    const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const auto after = seen(*queue, *watch);
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(*after, *before);
  EXPECT_GT(tree.events, 0);
}

// Writes on one thread, looks on others: a look made after a write tells of
// it, also while a drain on another thread is taking its event in.
TEST_F(ChangeQueueTest, ALookAfterAWriteAlwaysTellsOfIt) {
  auto queue = std::make_shared<ChangeQueue>();
  auto watch = FileWatch::open(queue, fd_);
  ASSERT_NE(watch, nullptr);
  constexpr int kWrites = 5000;
  constexpr int kReaders = 3;
  // The count before each write: a look after it must give more.
  std::vector<std::uint64_t> before(kWrites + 1);
  // Stored after before[w] is filled and the write is made, so a reader that loads w may read
  // before[w] without a lock.
  std::atomic<int> written{0};
  std::atomic<int> stale{0};
  std::atomic<int> told{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      // The bound ends a reader that never gets an answer after the last write; otherwise it
      // leaves at the break below.
      for (int rounds = 0; rounds < 1000000; ++rounds) {
        const int w = written.load();
        if (w == 0) continue;
        const auto now = watch->changesBefore(queue->look());
        if (!now) continue;  // a drain under way: nothing known, nothing wrong
        told.fetch_add(1);
        if (*now <= before[w]) stale.fetch_add(1);
        if (w == kWrites) break;
      }
    });
  }
  const int fd = ::open(file_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 1; i <= kWrites; ++i) {
    before[i] = watch->changes().value_or(0);
    ASSERT_EQ(::pwrite(fd, "x", 1, 0), 1);
    written.store(i);
  }
  ::close(fd);
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale.load(), 0);
  // Without this, looks that all answered nullopt would pass with stale at zero.
  EXPECT_GT(told.load(), 0);
}

}  // namespace
}  // namespace base
