#pragma once

// One queue of the kernel's file events (inotify) for every watcher of a
// process, so that one look at it after a request arrived tells each of them
// whether what it watches changed before: the kernel queues an event before
// the call that made the change returns.
//
// A look polls the queue once (poll(2)) and, when something is in it, drains
// it, handing each event to the watcher whose watch it is. The queue's state
// is even while every event taken from the kernel has been handed over and
// odd while a drain is under way; a look gives the state it saw after the
// poll, so an even one means that every event queued before the look has
// been handed over, even when a drain on another thread took it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace base {

class ChangeQueue {
 public:
  // What holding the queue looks like; the calls that want it take one.
  using Held = std::unique_lock<std::mutex>;

  // Takes the events of the watches it adds. Its calls run with the queue
  // held, one drain at a time; they may add watches.
  class Watcher {
   public:
    virtual ~Watcher() = default;
    // An event of one of its watches; `wd` -1 with IN_Q_OVERFLOW in `mask`
    // when events were lost, which every watcher hears of.
    virtual void onEvent(int wd, std::uint32_t mask, std::string_view name) = 0;
    // After the events of one drain, when it had any.
    virtual void afterEvents(const Held& held) = 0;
  };

  ChangeQueue();
  ~ChangeQueue();
  ChangeQueue(const ChangeQueue&) = delete;
  ChangeQueue& operator=(const ChangeQueue&) = delete;

  // False without inotify: nothing is ever told.
  bool usable() const { return fd_ >= 0; }

  Held hold() { return Held(mutex_); }

  // Registers `watcher` (until detach), so that it hears of overflows.
  void attach(Watcher& watcher, const Held& held);
  void detach(Watcher& watcher);
  // Watches `path` for `watcher`: the watch descriptor, or -1 when it
  // cannot be watched or another watcher watches it already (the same
  // inode). Masks only ever grow (IN_MASK_ADD).
  int addWatch(Watcher& watcher, const char* path, std::uint32_t mask, const Held& held);

  // The state that stands for no look: odd, like every state that tells nothing.
  static constexpr std::uint64_t kNoLook = 1;

  // Looks at the queue (above); the state after, odd when not every event
  // queued before the call could be handed over.
  std::uint64_t look();
  // The state now: a look's even state, given again, means that nothing
  // has been drained since it.
  std::uint64_t state() const { return state_.load(); }

 private:
  void drain();

  int fd_ = -1;
  std::atomic<std::uint64_t> state_{0};
  std::mutex mutex_;  // held by a drain and by whoever adds watches
  std::unordered_map<int, Watcher*> owners_;
  std::vector<Watcher*> watchers_;
};

// One file watched through a queue, by its inode (its name may change): a
// count of the drains that brought events of it, which a write, a
// truncation, a change of its attributes or links, a rename or a removal of
// it all bring.
class FileWatch final : private ChangeQueue::Watcher {
 public:
  // Watches the file open as `fd`; null when it cannot be watched.
  static std::shared_ptr<FileWatch> open(std::shared_ptr<ChangeQueue> queue, int fd);
  ~FileWatch() override;
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // The changes counted so far (lost events count as one); empty once the
  // watch is lost (its file system went), for good.
  std::optional<std::uint64_t> changes() const;
  // The same for a request whose stages looked at the queue after it had
  // arrived and saw `looked`: then the count takes in every change made
  // before the request arrived. Empty when `looked` is odd (no such look).
  std::optional<std::uint64_t> changesBefore(std::uint64_t looked) const;

 private:
  explicit FileWatch(std::shared_ptr<ChangeQueue> queue) : queue_(std::move(queue)) {}
  void onEvent(int wd, std::uint32_t mask, std::string_view name) override;
  void afterEvents(const ChangeQueue::Held& held) override;

  const std::shared_ptr<ChangeQueue> queue_;
  int wd_ = -1;
  bool seen_ = false;  // an event in the drain under way (the queue held)
  std::atomic<std::uint64_t> changes_{0};
  std::atomic<bool> lost_{false};
};

}  // namespace base
