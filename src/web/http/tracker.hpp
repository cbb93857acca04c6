#pragma once

// What the connections of one I/O thread wait for from their clients: the
// limits of slow clients are kept by one coarse sweep per thread instead of a
// timer per connection, and shedding and the stop find the connections they
// may close. The same sweep starts watching the client of a handler's work
// that has gone on for a while (a forward to a slow service), so that quick
// work never pays for a watch. Private to the http room.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "web/http/limits.hpp"

namespace web {

using Clock = std::chrono::steady_clock;

// Why the server gave up on a connection.
// linger: the idle limit ran out while the client was let to close.
enum class Cut : std::uint8_t { idle, linger, header, body, answer, shed, stop };

class Tracker;

// A connection as its thread's tracker sees it. Only its own thread touches it.
class Tracked {
 public:
  enum class Wait : std::uint8_t { none, idle, head, read, write };

  // Closes the connection at once, without an answer; the tracker has
  // already let go of it.
  virtual void cut(Cut why) = 0;
  // A request is starting: its bytes wait to be read, or a new connection
  // has not yet had the time to send them. Such an idle one is not shed.
  virtual bool starting() = 0;
  // Its work has gone on for a sweep or more: from now its client's leaving
  // is to be noticed. The tracker has let go of it as a work.
  virtual void watchClient() = 0;

 protected:
  Tracked() = default;
  ~Tracked() = default;
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;

  Wait waiting() const { return wait_; }
  bool lingering() const { return lingering_; }

 private:
  friend class Tracker;
  struct Links {
    Tracked* prev = nullptr;
    Tracked* next = nullptr;
  };
  Links waitLinks_;  // in the list of its wait
  Clock::time_point since_{};
  Wait wait_ = Wait::none;
  bool lingering_ = false;
  bool counted_ = false;
  Links workLinks_;  // in the list of works not watched yet
  Clock::time_point workSince_{};
  bool working_ = false;
};

// A connection taken over from the server (a feed) while it lives.
class TakenHold {
 public:
  TakenHold() = default;
  explicit TakenHold(std::atomic<std::size_t>* count) : count_(count) {
    if (count_) count_->fetch_add(1, std::memory_order_relaxed);
  }
  TakenHold(TakenHold&& other) noexcept : count_(other.count_) { other.count_ = nullptr; }
  TakenHold& operator=(TakenHold&& other) noexcept {
    std::swap(count_, other.count_);
    return *this;
  }
  ~TakenHold() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::size_t>* count_ = nullptr;
};

// The connections of one I/O thread. Every member is called on that thread
// unless it says otherwise. Each wait is kept in a list in the order its
// clock started, so a sweep looks only at the front of each list.
class Tracker {
 public:
  Tracker(boost::asio::io_context& context, const Limits& limits, std::atomic<std::size_t>& taken);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  void add(Tracked& c);
  // Lets go of it for good (it ended, or was taken over).
  void remove(Tracked& c);
  // It now waits for its client; the clock of the limit runs from now.
  void wait(Tracked& c, Tracked::Wait what);
  // A read or write moved bytes: the clock of its limit starts again.
  void progress(Tracked& c);
  // It waits no more (its clock stops).
  void done(Tracked& c);
  // Its last answer is out; it waits for the client to close, as if idle.
  void linger(Tracked& c);
  // Its handler begins a work that ends when the client leaves: watchClient()
  // is called by a sweep at least a period from now, unless endWork() comes
  // first.
  void beginWork(Tracked& c);
  void endWork(Tracked& c);

  // The server is stopping: no connection waits for a next request.
  bool stopping() const { return stopping_; }
  std::atomic<std::size_t>* takenCount() { return &taken_; }

  // Closes up to `count` connections: the idle ones, then those whose
  // request head is not complete, each the longest-waiting first. Only those
  // already waiting at `seen` (when the shortage was seen) count: the
  // connection just accepted is the one room is made for. Returns how many
  // of each it closed.
  std::pair<std::size_t, std::size_t> shed(std::size_t count, Clock::time_point seen);
  // Closes every idle connection and marks the thread as stopping.
  void beginStop();
  // Ends the sweep's timer; before the context goes.
  void release();

  // From any thread, approximate.
  std::size_t live() const { return live_.load(std::memory_order_relaxed); }
  std::size_t idleCount() const { return idleCount_.load(std::memory_order_relaxed); }
  std::size_t headCount() const { return headCount_.load(std::memory_order_relaxed); }

 private:
  // In the order its members were put in, linked by their `links`.
  struct List {
    Tracked::Links Tracked::*links;
    Tracked* first = nullptr;
    Tracked* last = nullptr;
    static Tracked* next(const List& list, const Tracked& c) { return (c.*list.links).next; }
    void pushBack(Tracked& c);
    void unlink(Tracked& c);
  };
  List& listOf(Tracked::Wait what);
  void unlink(Tracked& c);
  static void bump(std::atomic<std::size_t>& n, int by) {
    n.store(n.load(std::memory_order_relaxed) + static_cast<std::size_t>(by),
            std::memory_order_relaxed);
  }
  void arm();
  void sweep();
  void expire(List& list, std::chrono::seconds limit, Clock::time_point now);
  void watchLongWorks(Clock::time_point now);

  const Limits limits_;
  std::atomic<std::size_t>& taken_;
  std::optional<boost::asio::steady_timer> timer_;
  Clock::duration period_{};
  bool armed_ = false;
  bool stopping_ = false;
  List idle_{&Tracked::waitLinks_};  // idle and lingering
  List head_{&Tracked::waitLinks_};  // a request head begun, not complete
  List io_{&Tracked::waitLinks_};    // a body read or an answer write in progress
  List works_{&Tracked::workLinks_};
  // Written by this thread alone; read by the acceptor and the stop.
  std::atomic<std::size_t> live_{0};
  std::atomic<std::size_t> idleCount_{0};
  std::atomic<std::size_t> headCount_{0};
};

}  // namespace web
