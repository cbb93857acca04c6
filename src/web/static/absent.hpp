#pragma once

// Names under the static directory known to be missing, so that a GET of an
// API path (which names no file there) skips the open that would only fail.
//
// A name is known missing when an open of it failed with "no such file" and
// nothing has been created or moved in under the directory since. inotify
// tells the latter: every directory of the tree is watched (and the one
// above it, for the directory's own coming and going), through a queue that
// other watchers may share. The kernel queues an event before the call that
// made the change returns, and every check first looks at the queue (one
// poll(2), cheaper than the failing open), so a request never misses a
// change made before it arrived: answers are as if each request opened the
// name. The check gives the queue's state after its look, for the request's
// later stages to tell what else changed before it arrived.
//
// Where that cannot be promised, nothing is known and every name is opened:
// no inotify, a tree with symbolic links or mount points in it, more
// directories than are watched, or no directory above to watch.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/change_queue.hpp"

namespace web {

class AbsentNames final : private base::ChangeQueue::Watcher {
 public:
  // Watches through `queue`, or through a queue of its own when none is given.
  explicit AbsentNames(std::string dir, std::shared_ptr<base::ChangeQueue> queue = nullptr);
  ~AbsentNames() override;
  AbsentNames(const AbsentNames&) = delete;
  AbsentNames& operator=(const AbsentNames&) = delete;

  // What a check found: whether `name` is known missing, and the state of
  // the tree it was told at, to hand to remember().
  struct Check {
    bool missing = false;
    // The queue's state; odd: nothing to remember in.
    std::uint64_t at = base::ChangeQueue::kNoLook;
    std::uint64_t tree = 0;  // the tree's changes told by then
  };
  // `name` is the clean rooted name ("/a/b") under the directory.
  Check check(std::string_view name);
  // An open of `name` failed with "no such file" (ENOENT or ENOTDIR) after
  // check() gave `seen`.
  void remember(std::string_view name, const Check& seen);

  // Directories watched at most; a larger tree is always opened.
  static constexpr std::size_t kMaxDirectories = 256;
  // Names kept per thread at most, and the longest kept.
  static constexpr std::size_t kMaxNames = 1024;
  static constexpr std::size_t kMaxNameLength = 256;

 private:
  void onEvent(int wd, std::uint32_t mask, std::string_view name) override;
  void afterEvents(const base::ChangeQueue::Held& held) override;
  bool watchTree(const base::ChangeQueue::Held& held);

  const std::string dir_;
  const std::uint64_t id_;
  const std::shared_ptr<base::ChangeQueue> queue_;
  int parentWd_ = -1;
  std::string base_;      // the directory's last name, as events in the one above name it
  bool rewatch_ = false;  // in a drain (the queue held): the tree is to be watched again
  // Counts the drains that brought events of the tree; a name found missing
  // is known at one count only.
  std::atomic<std::uint64_t> tree_{0};
  std::atomic<bool> enabled_{false};
};

}  // namespace web
