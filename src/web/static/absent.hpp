#pragma once

// Names under the static directory known to be missing, so that a GET of an
// API path (which names no file there) skips the open that would only fail.
//
// A name is known missing when an open of it failed with "no such file" and
// nothing has been created or moved in under the directory since. inotify
// tells the latter: every directory of the tree is watched (and the one
// above it, for the directory's own coming and going). The kernel queues an
// event before the call that made the change returns, and every check first
// looks at the queue (one poll(2), cheaper than the failing open), so a
// request never misses a change made before it arrived: answers are as if
// each request opened the name.
//
// Where that cannot be promised, nothing is known and every name is opened:
// no inotify, a tree with symbolic links or mount points in it, more
// directories than are watched, or no directory above to watch.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace web {

class AbsentNames {
 public:
  explicit AbsentNames(std::string dir);
  ~AbsentNames();
  AbsentNames(const AbsentNames&) = delete;
  AbsentNames& operator=(const AbsentNames&) = delete;

  // What a check found: whether `name` is known missing, and the state of
  // the tree it was told at, to hand to remember().
  struct Check {
    bool missing = false;
    std::uint64_t at = 1;  // odd: no state to remember anything in
  };
  // `name` is the clean rooted name ("/a/b") under the directory.
  Check check(std::string_view name);
  // An open of `name` failed with "no such file" (ENOENT or ENOTDIR) after
  // check() gave `at`.
  void remember(std::string_view name, std::uint64_t at);

  // Directories watched at most; a larger tree is always opened.
  static constexpr std::size_t kMaxDirectories = 256;
  // Names kept per thread at most, and the longest kept.
  static constexpr std::size_t kMaxNames = 1024;
  static constexpr std::size_t kMaxNameLength = 256;

 private:
  void drain();
  bool watchTree();

  const std::string dir_;
  const std::uint64_t id_;
  int fd_ = -1;
  int parentWd_ = -1;
  std::string base_;  // the directory's last name, as events in the one above name it
  // Even while the tree is as last told; made odd while events are read and
  // even again after, so a name found missing meanwhile is not kept.
  std::atomic<std::uint64_t> state_{0};
  std::atomic<bool> enabled_{false};
  std::mutex drainMutex_;
};

}  // namespace web
