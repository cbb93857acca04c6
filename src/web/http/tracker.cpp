/*
 * Keeps one I/O thread's connections in intrusive lists, one per group of waits plus one for
 * handler works, and closes those that outstay their limit. wait() stamps a connection and appends
 * it, so each list stays sorted by start time and both the sweep and shed() can stop at the first
 * entry that is too young. A connection is unlinked before cut() or watchClient() is called on it.
 * add() starts the timer, which renews itself while connections live.
 */
#include "web/http/tracker.hpp"

#include <algorithm>

namespace web {

namespace {

// The sweep runs often enough that a limit is kept to within an eighth of
// the shortest one, never more often than every 50 ms, and at least once a
// second (long works are watched from the sweep).
Clock::duration sweepPeriod(const Limits& limits) {
  using std::chrono::milliseconds;
  Clock::duration shortest = Clock::duration::max();
  for (const auto limit : {limits.idle, limits.header, limits.body}) {
    if (limit.count() > 0) shortest = std::min<Clock::duration>(shortest, limit);
  }
  // With every limit off the sweep still runs, for the long works. Otherwise a shortest limit of 2
  // s gives 250 ms, and one of 10 s gives 1250 ms, cut to 1000.
  if (shortest == Clock::duration::max()) return milliseconds(1000);
  return std::clamp<Clock::duration>(shortest / 8, milliseconds(50), milliseconds(1000));
}

}  // namespace

Tracker::Tracker(boost::asio::io_context& context, const Limits& limits,
                 std::atomic<std::size_t>& taken)
    : limits_(limits),
      taken_(taken),
      timer_(std::in_place, context),
      period_(sweepPeriod(limits)) {}

void Tracker::List::pushBack(Tracked& c) {
  Tracked::Links& l = c.*links;
  l.prev = last;
  l.next = nullptr;
  if (last) {
    (last->*links).next = &c;
  } else {
    first = &c;
  }
  last = &c;
}

// `c` must be in this list: an entry outside it has null neighbours, so first and last would both
// become null and the whole list would be lost. Callers check wait_ or working_ first.
void Tracker::List::unlink(Tracked& c) {
  Tracked::Links& l = c.*links;
  if (l.prev) {
    (l.prev->*links).next = l.next;
  } else {
    first = l.next;
  }
  if (l.next) {
    (l.next->*links).prev = l.prev;
  } else {
    last = l.prev;
  }
  l = Tracked::Links{};
}

Tracker::List& Tracker::listOf(Tracked::Wait what) {
  switch (what) {
    case Tracked::Wait::idle:
      return idle_;
    case Tracked::Wait::head:
      return head_;
    default:
      return io_;
  }
}

void Tracker::unlink(Tracked& c) {
  if (c.wait_ == Tracked::Wait::none) return;
  listOf(c.wait_).unlink(c);
  if (c.wait_ == Tracked::Wait::idle) bump(idleCount_, -1);
  if (c.wait_ == Tracked::Wait::head) bump(headCount_, -1);
  c.wait_ = Tracked::Wait::none;
  c.lingering_ = false;
}

void Tracker::add(Tracked& c) {
  c.counted_ = true;
  bump(live_, 1);
  arm();
}

void Tracker::remove(Tracked& c) {
  unlink(c);
  endWork(c);
  if (c.counted_) {
    c.counted_ = false;
    bump(live_, -1);
  }
}

void Tracker::wait(Tracked& c, Tracked::Wait what) {
  unlink(c);
  c.wait_ = what;
  c.since_ = Clock::now();
  listOf(what).pushBack(c);
  if (what == Tracked::Wait::idle) bump(idleCount_, 1);
  if (what == Tracked::Wait::head) bump(headCount_, 1);
}

// Idle and head waits are ignored, so the bytes of a head that trickles in do not extend its limit
// here. Moving to the back keeps io_ sorted after the new stamp.
void Tracker::progress(Tracked& c) {
  if (c.wait_ != Tracked::Wait::read && c.wait_ != Tracked::Wait::write) return;
  c.since_ = Clock::now();
  if (io_.last != &c) {
    io_.unlink(c);
    io_.pushBack(c);
  }
}

void Tracker::done(Tracked& c) { unlink(c); }

void Tracker::linger(Tracked& c) {
  wait(c, Tracked::Wait::idle);
  // Set after wait(), whose unlink() clears the flag.
  c.lingering_ = true;
}

void Tracker::beginWork(Tracked& c) {
  endWork(c);
  c.working_ = true;
  c.workSince_ = Clock::now();
  works_.pushBack(c);
}

void Tracker::endWork(Tracked& c) {
  if (!c.working_) return;
  works_.unlink(c);
  c.working_ = false;
}

std::pair<std::size_t, std::size_t> Tracker::shed(std::size_t count, Clock::time_point seen) {
  std::pair<std::size_t, std::size_t> closed{0, 0};
  // Those whose request is arriving are passed over, a bounded number of them.
  std::size_t looked = 0;
  // With `count` 1, at most 68 idle entries are looked at. The list is sorted, so the first one
  // not older than `seen` ends the search.
  for (Tracked* c = idle_.first;
       c && closed.first < count && c->since_ < seen && looked < 4 * count + 64; ++looked) {
    // Taken first, since unlink() clears the links.
    Tracked* next = List::next(idle_, *c);
    if (!c->starting()) {
      unlink(*c);
      c->cut(Cut::shed);
      ++closed.first;
    }
    c = next;
  }
  while (closed.first + closed.second < count && head_.first && head_.first->since_ < seen) {
    Tracked& c = *head_.first;
    unlink(c);
    c.cut(Cut::shed);
    ++closed.second;
  }
  return closed;
}

void Tracker::beginStop() {
  stopping_ = true;
  // Lingering ones are let finish: their client may still be reading our answer.
  for (Tracked* c = idle_.first; c;) {
    Tracked* next = List::next(idle_, *c);
    if (!c->lingering_) {
      unlink(*c);
      c->cut(Cut::stop);
    }
    c = next;
  }
}

void Tracker::release() {
  armed_ = false;
  // A zero period turns every later arm() into a no-op, even one from add().
  period_ = Clock::duration::zero();
  timer_.reset();
}

void Tracker::arm() {
  if (armed_ || period_ == Clock::duration::zero() || !timer_) return;
  armed_ = true;
  timer_->expires_after(period_);
  timer_->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // released
    // Cleared before the arm() below, which would otherwise return at once. With no connection
    // left the timer lapses until the next add().
    armed_ = false;
    sweep();
    if (live() > 0) arm();
  });
}

void Tracker::expire(List& list, std::chrono::seconds limit, Clock::time_point now) {
  if (limit.count() <= 0) return;
  while (list.first && now - list.first->since_ >= limit) {
    Tracked& c = *list.first;
    // Copied because unlink() resets both.
    const Tracked::Wait what = c.wait_;
    const bool lingering = c.lingering_;
    unlink(c);
    switch (what) {
      case Tracked::Wait::idle:
        c.cut(lingering ? Cut::linger : Cut::idle);
        break;
      case Tracked::Wait::head:
        c.cut(Cut::header);
        break;
      case Tracked::Wait::read:
        c.cut(Cut::body);
        break;
      default:
        c.cut(Cut::answer);
        break;
    }
  }
}

// A work begun a whole period ago or more is watched from now on.
void Tracker::watchLongWorks(Clock::time_point now) {
  // With a period of 1 s, a work begun 0.1 s after a sweep is 0.9 s old at the next one and is
  // watched at the one after.
  while (works_.first && now - works_.first->workSince_ >= period_) {
    Tracked& c = *works_.first;
    endWork(c);
    c.watchClient();
  }
}

void Tracker::sweep() {
  const Clock::time_point now = Clock::now();
  expire(idle_, limits_.idle, now);
  expire(head_, limits_.header, now);
  expire(io_, limits_.body, now);
  watchLongWorks(now);
}

}  // namespace web
