#include "web/client/pool.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace web::client_detail {

Pool::Taken Pool::take(std::string_view key) {
  for (;;) {
    std::optional<Idle> entry = takeLast(key);
    if (!entry) return {};
    if (Clock::now() - entry->since < kIdleLimit && quiet(entry->fd)) {
      return Taken{entry->fd, std::move(entry->conn)};
    }
    ::close(entry->fd);
  }
}

bool Pool::hasRoom(std::string_view key) {
  std::lock_guard lock(mutex_);
  std::size_t same = 0;
  for (const Idle& e : idle_) {
    if (e.conn->key == key) ++same;
  }
  return same < kIdlePerAddress;
}

void Pool::put(int fd, std::unique_ptr<Conn> conn) {
  std::unique_lock lock(mutex_);
  std::size_t same = 0;
  for (const Idle& e : idle_) {
    if (e.conn->key == conn->key) ++same;
  }
  if (same >= kIdlePerAddress) {
    lock.unlock();
    ::close(fd);
    return;
  }
  if (idle_.size() >= kIdleTotal) {
    ::close(idle_.front().fd);
    idle_.erase(idle_.begin());
  }
  idle_.push_back(Idle{fd, std::move(conn), Clock::now()});
  if (!sweeper_) {
    try {
      std::thread([this] { sweep(); }).detach();
      sweeper_ = true;
    } catch (const std::system_error&) {
      // Without the sweeper, expired connections are still dropped on take.
    }
  }
}

std::optional<Pool::Idle> Pool::takeLast(std::string_view key) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = idle_.size(); i-- > 0;) {
    if (idle_[i].conn->key != key) continue;
    Idle entry = std::move(idle_[i]);
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
    return entry;
  }
  return std::nullopt;
}

// An idle connection must have nothing to say: end of stream or stray bytes
// both mean it cannot carry another exchange.
bool Pool::quiet(int fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Closes connections idle for longer than the limit; entries are kept in
// the order they were parked, so the first one expires first. With none,
// it looks again after the limit: a connection parked meanwhile expires
// later than that, so no put() ever has to wake it.
void Pool::sweep() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (idle_.empty()) {
      wake_.wait_for(lock, kIdleLimit);
      continue;
    }
    auto deadline = idle_.front().since + kIdleLimit;
    if (Clock::now() < deadline) {
      wake_.wait_until(lock, deadline);
      continue;
    }
    auto now = Clock::now();
    while (!idle_.empty() && now - idle_.front().since >= kIdleLimit) {
      ::close(idle_.front().fd);
      idle_.erase(idle_.begin());
    }
  }
}

// Never destroyed: the sweeper thread may wait on it until the process ends.
Pool& pool() {
  static Pool* instance = new Pool;
  return *instance;
}

}  // namespace web::client_detail
