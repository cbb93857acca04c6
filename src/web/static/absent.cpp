#include "web/static/absent.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace web {

namespace {

// Events that can make a name exist. Removals only ever make names missing.
constexpr std::uint32_t kTreeEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

std::atomic<std::uint64_t> nextId{1};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// This thread's names known missing, for one AbsentNames at one count of
// its tree's changes.
struct Known {
  std::uint64_t owner = 0;
  std::uint64_t tree = 0;
  std::unordered_set<std::string, TextHash, std::equal_to<>> names;
};

Known& known() {
  thread_local Known k;
  return k;
}

std::string withoutTrailingSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string parentOf(const std::string& dir) {
  const std::size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return dir.substr(0, slash);
}

}  // namespace

AbsentNames::AbsentNames(std::string dir, std::shared_ptr<base::ChangeQueue> queue)
    : dir_(withoutTrailingSlashes(std::move(dir))),
      id_(nextId.fetch_add(1, std::memory_order_relaxed)),
      queue_(queue ? std::move(queue) : std::make_shared<base::ChangeQueue>()) {
  const std::size_t slash = dir_.find_last_of('/');
  base_ = slash == std::string::npos ? dir_ : dir_.substr(slash + 1);
  const base::ChangeQueue::Held held = queue_->hold();
  queue_->attach(*this, held);
  if (dir_.empty() || base_.empty() || base_ == "." || base_ == "..") return;
  parentWd_ = queue_->addWatch(*this, parentOf(dir_).c_str(), kParentEvents | IN_ONLYDIR, held);
  if (parentWd_ < 0) return;
  enabled_.store(watchTree(held));
}

AbsentNames::~AbsentNames() { queue_->detach(*this); }

// Watches every directory of the tree, each before it is read, so that what
// is made in it after the reading is told by an event. False when the tree
// cannot be watched whole.
bool AbsentNames::watchTree(const base::ChangeQueue::Held& held) {
  struct stat root {};
  if (::lstat(dir_.c_str(), &root) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (S_ISLNK(root.st_mode)) return false;
  if (!S_ISDIR(root.st_mode)) return true;  // a file: every name under it is missing
  std::vector<std::string> pending{dir_};
  std::size_t watched = 0;
  while (!pending.empty()) {
    const std::string path = std::move(pending.back());
    pending.pop_back();
    if (++watched > kMaxDirectories) return false;
    if (queue_->addWatch(*this, path.c_str(), kTreeEvents | IN_ONLYDIR | IN_DONT_FOLLOW, held) <
        0) {
      return false;
    }
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
      // Gone meanwhile (an event says so), or unreadable, which no open
      // under it would get past either.
      if (errno == ENOENT || errno == EACCES) continue;
      return false;
    }
    bool whole = true;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = path + "/" + e->d_name;
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) continue;  // gone meanwhile
      if (S_ISLNK(st.st_mode) || st.st_dev != root.st_dev) {
        whole = false;
        break;
      }
      if (S_ISDIR(st.st_mode)) pending.push_back(child);
    }
    ::closedir(d);
    if (!whole) return false;
  }
  return true;
}

// Any event may have made a name exist. A new directory, or one replaced, is
// watched by watching the tree again.
void AbsentNames::onEvent(int wd, std::uint32_t mask, std::string_view name) {
  if ((mask & IN_Q_OVERFLOW) != 0) {
    rewatch_ = true;
  } else if (wd == parentWd_) {
    // The one above: only the directory's own name counts.
    if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
      enabled_.store(false);
    } else if (name == base_) {
      rewatch_ = true;
    }
  } else if ((mask & IN_IGNORED) == 0) {
    // In the tree: a new entry may be a directory or a link; a watched
    // directory that went may have been replaced.
    rewatch_ = true;
  }
}

void AbsentNames::afterEvents(const base::ChangeQueue::Held& held) {
  if (rewatch_ && enabled_.load()) enabled_.store(watchTree(held));
  rewatch_ = false;
  tree_.fetch_add(1);
}

AbsentNames::Check AbsentNames::check(std::string_view name) {
  if (!enabled_.load(std::memory_order_acquire)) return {};
  const std::uint64_t at = queue_->look();
  if ((at & 1) != 0 || !enabled_.load()) return {};
  // Read after the state: it takes in every event handed over by then.
  const std::uint64_t tree = tree_.load();
  Known& k = known();
  if (k.owner != id_ || k.tree != tree) {
    k.owner = id_;
    k.tree = tree;
    k.names.clear();
  }
  return {k.names.find(name) != k.names.end(), at, tree};
}

void AbsentNames::remember(std::string_view name, const Check& seen) {
  // Nothing drained since the check: the failed open saw the tree it told.
  if ((seen.at & 1) != 0 || name.size() > kMaxNameLength || queue_->state() != seen.at) return;
  Known& k = known();
  if (k.owner != id_ || k.tree != seen.tree) return;
  if (k.names.size() >= kMaxNames) k.names.clear();
  k.names.emplace(name);
}

}  // namespace web
