#include "web/client/pool.hpp"

#include <sys/socket.h>

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace web::client_detail {
namespace {

using tcp = asio::ip::tcp;

// An idle connection must have nothing to say: end of stream or stray bytes
// both mean it cannot carry another exchange.
bool quiet(int fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Lives in every execution context that parked a connection, so that the
// context's connections leave the pool before the context does.
class Parked final : public asio::execution_context::service {
 public:
  using key_type = Parked;
  static inline asio::execution_context::id id;

  explicit Parked(asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override { pool().loosen(&context()); }
};

// A loose connection has only its descriptor to close.
void closeLoose(int fd, asio::execution_context* home) {
  if (home == nullptr && fd >= 0) ::close(fd);
}

asio::execution_context* contextOf(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

}  // namespace

std::shared_ptr<Conn> Pool::take(std::string_view key, const asio::any_io_executor& ex) {
  asio::execution_context* here = contextOf(ex);
  for (;;) {
    std::optional<Idle> entry;
    {
      std::lock_guard lock(mutex_);
      std::size_t pick = idle_.size();
      for (std::size_t i = idle_.size(); i-- > 0;) {
        if (idle_[i].conn->key != key) continue;
        if (pick == idle_.size()) pick = i;
        if (idle_[i].home == here) {
          pick = i;
          break;
        }
      }
      if (pick == idle_.size()) return nullptr;
      entry = std::move(idle_[pick]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    // Probed outside the lock: it takes a system call.
    Conn& conn = *entry->conn;
    const bool loose = entry->home == nullptr;
    const int fd = loose ? entry->fd : conn.socket().native_handle();
    if (Clock::now() - entry->since >= kIdleLimit || !quiet(fd)) {
      if (loose) ::close(fd);
      continue;
    }
    if (entry->home == here) return std::move(entry->conn);
    boost::system::error_code ec;
    if (!loose) {
      conn.socket().release(ec);
      if (ec) continue;
    }
    conn.socket_.emplace(ex);
    conn.socket().assign(conn.v6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    return std::move(entry->conn);
  }
}

void Pool::put(std::shared_ptr<Conn> conn) {
  asio::execution_context* home = &conn->socket().get_executor().context();
  asio::use_service<Parked>(*home);
  std::shared_ptr<Conn> leaving;  // closed outside the lock
  std::unique_lock lock(mutex_);
  std::size_t same = 0;
  std::size_t oldestSame = idle_.size();
  // With fewer parked in all, the address cannot have its share.
  for (std::size_t i = 0; idle_.size() >= kIdlePerAddress && i < idle_.size(); ++i) {
    if (idle_[i].conn->key != conn->key) continue;
    if (same++ == 0) oldestSame = i;
  }
  std::size_t evict = idle_.size();
  if (same >= kIdlePerAddress) {
    evict = oldestSame;
  } else if (idle_.size() >= kIdleTotal) {
    evict = 0;
  }
  if (evict < idle_.size()) {
    closeLoose(idle_[evict].fd, idle_[evict].home);
    leaving = std::move(idle_[evict].conn);
    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(evict));
  }
  idle_.push_back(Idle{std::move(conn), home, -1, Clock::now()});
  if (!sweeper_) {
    try {
      std::thread([this] { sweep(); }).detach();
      sweeper_ = true;
    } catch (const std::system_error&) {
      // Without the sweeper, expired connections are still dropped on take.
    }
  }
}

std::size_t Pool::size() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void Pool::loosen(asio::execution_context* context) {
  std::lock_guard lock(mutex_);
  for (Idle& e : idle_) {
    if (e.home != context) continue;
    boost::system::error_code ec;
    e.fd = e.conn->socket().release(ec);
    e.conn->socket_.reset();
    e.home = nullptr;
  }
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
    std::vector<Idle> expired;
    auto now = Clock::now();
    while (!idle_.empty() && now - idle_.front().since >= kIdleLimit) {
      closeLoose(idle_.front().fd, idle_.front().home);
      expired.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    lock.unlock();
    expired.clear();
    lock.lock();
  }
}

// Never destroyed: the sweeper thread may wait on it until the process ends.
Pool& pool() {
  static Pool* instance = new Pool;
  return *instance;
}

}  // namespace web::client_detail
