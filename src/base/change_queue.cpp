#include "base/change_queue.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

namespace base {

namespace {

constexpr std::size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;

}  // namespace

ChangeQueue::ChangeQueue() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

ChangeQueue::~ChangeQueue() {
  if (fd_ >= 0) ::close(fd_);
}

void ChangeQueue::attach(Watcher& watcher, const Held&) { watchers_.push_back(&watcher); }

void ChangeQueue::detach(Watcher& watcher) {
  const Held held = hold();
  std::erase(watchers_, &watcher);
  std::erase_if(owners_, [&](const auto& owner) { return owner.second == &watcher; });
}

int ChangeQueue::addWatch(Watcher& watcher, const char* path, std::uint32_t mask, const Held&) {
  if (fd_ < 0) return -1;
  const int wd = ::inotify_add_watch(fd_, path, mask | IN_MASK_ADD);
  if (wd < 0) return -1;
  const auto [it, added] = owners_.emplace(wd, &watcher);
  return added || it->second == &watcher ? wd : -1;
}

std::uint64_t ChangeQueue::look() {
  if (fd_ < 0) return kNoLook;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, 0);
  if (ready < 0) return kNoLook;
  if (ready > 0) drain();
  // Read after the queue was seen empty: a drain that took what this poll
  // would have seen had made the state odd before it took it.
  return state_.load();
}

void ChangeQueue::drain() {
  const Held held = hold();
  state_.fetch_add(1);  // odd: what is taken now is not handed over yet
  std::vector<Watcher*> told;
  alignas(inotify_event) char buffer[4096];
  for (bool more = true; more;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    // A read takes every event that fits: with room left for the largest
    // one, the queue held no more when it was read, and what came after is
    // for later looks.
    more = static_cast<std::size_t>(n) + kLargestEvent > sizeof buffer;
    for (ssize_t i = 0; i < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + i);
      i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      const std::string_view name = e->len > 0 ? std::string_view(e->name) : std::string_view();
      if ((e->mask & IN_Q_OVERFLOW) != 0) {
        for (Watcher* w : watchers_) w->onEvent(-1, e->mask, name);
        told = watchers_;
        continue;
      }
      const auto it = owners_.find(e->wd);
      if (it == owners_.end()) continue;
      Watcher* w = it->second;
      // The kernel has dropped the watch: its number may be given again.
      if ((e->mask & IN_IGNORED) != 0) owners_.erase(it);
      w->onEvent(e->wd, e->mask, name);
      if (std::find(told.begin(), told.end(), w) == told.end()) told.push_back(w);
    }
  }
  for (Watcher* w : told) w->afterEvents(held);
  state_.fetch_add(1);
}

// ---- One file ----

namespace {

constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

}  // namespace

std::shared_ptr<FileWatch> FileWatch::open(std::shared_ptr<ChangeQueue> queue, int fd) {
  if (!queue || !queue->usable() || fd < 0) return nullptr;
  std::shared_ptr<FileWatch> watch(new FileWatch(std::move(queue)));
  // The descriptor's own name leads to its inode, whatever the file is
  // called now.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  {
    const ChangeQueue::Held held = watch->queue_->hold();
    watch->queue_->attach(*watch, held);
    watch->wd_ = watch->queue_->addWatch(*watch, path.c_str(), kFileEvents, held);
  }
  if (watch->wd_ < 0) return nullptr;
  return watch;
}

FileWatch::~FileWatch() { queue_->detach(*this); }

void FileWatch::onEvent(int wd, std::uint32_t mask, std::string_view) {
  seen_ = true;
  if (wd == wd_ && (mask & (IN_IGNORED | IN_UNMOUNT)) != 0) lost_.store(true);
}

void FileWatch::afterEvents(const ChangeQueue::Held&) {
  if (!seen_) return;
  seen_ = false;
  changes_.fetch_add(1);
}

std::optional<std::uint64_t> FileWatch::changes() const {
  const std::uint64_t n = changes_.load();
  if (lost_.load()) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> FileWatch::changesBefore(std::uint64_t looked) const {
  if ((looked & 1) != 0) return std::nullopt;
  return changes();
}

}  // namespace base
