#include "web/client/pool.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using web::client_detail::Conn;
using web::client_detail::kIdleTotal;
using web::client_detail::pool;

// A connection whose far end the test holds: one end of a socket pair.
struct Pair {
  std::shared_ptr<Conn> conn;
  int peer = -1;
};

Pair connection(asio::io_context& context, const std::string& key) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  asio::ip::tcp::socket socket(context);
  socket.assign(asio::ip::tcp::v4(), fds[0]);
  Pair p{std::make_shared<Conn>(std::move(socket)), fds[1]};
  p.conn->key = key;
  return p;
}

// Takes every connection parked for `key`, closing them.
std::size_t drain(const std::string& key, asio::io_context& context) {
  std::size_t n = 0;
  for (std::size_t guard = 0; guard <= kIdleTotal; ++guard) {
    if (!pool().take(key, context.get_executor())) break;
    ++n;
  }
  return n;
}

class Pool : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int fd : peers_) ::close(fd);
  }
  std::shared_ptr<Conn> make(asio::io_context& context, const std::string& key) {
    Pair p = connection(context, key);
    peers_.push_back(p.peer);
    return p.conn;
  }
  std::vector<int> peers_;
};

TEST_F(Pool, ThreeAddressesNeverKeepMoreThanTheTotal) {
  asio::io_context context;
  const std::string keys[] = {"pool-a:80", "pool-b:80", "pool-c:80"};
  for (std::size_t i = 0; i < 3 * kIdleTotal; ++i) {
    pool().put(make(context, keys[i % 3]));
    ASSERT_LE(pool().size(), kIdleTotal) << "after " << i + 1 << " parked";
  }
  // The last ones parked are the ones kept.
  std::size_t kept = 0;
  for (const auto& key : keys) kept += drain(key, context);
  EXPECT_EQ(kept, kIdleTotal);
  EXPECT_EQ(pool().size(), 0u);
}

TEST_F(Pool, OneAddressMayKeepTheWholeTotal) {
  asio::io_context context;
  for (std::size_t i = 0; i < kIdleTotal; ++i) pool().put(make(context, "pool-one:80"));
  pool().put(make(context, "pool-other:80"));  // the oldest makes room
  EXPECT_EQ(drain("pool-one:80", context), kIdleTotal - 1);
  EXPECT_EQ(drain("pool-other:80", context), 1u);
}

TEST_F(Pool, TheParkingThreadsOwnConnectionComesFirst) {
  asio::io_context mine, other;
  auto own = make(mine, "pool-home:80");
  auto foreign = make(other, "pool-home:80");
  pool().put(own);
  pool().put(foreign);  // parked later, but on another event loop
  auto first = pool().take("pool-home:80", mine.get_executor());
  EXPECT_EQ(first, own);
  // The other one is moved onto the taker's event loop.
  auto second = pool().take("pool-home:80", mine.get_executor());
  ASSERT_EQ(second, foreign);
  EXPECT_EQ(&second->socket().get_executor().context(), &mine);
  EXPECT_TRUE(second->socket().is_open());
}

TEST_F(Pool, AConnectionTheFarEndClosedOrWroteToIsNotTaken) {
  asio::io_context context;
  Pair p = connection(context, "pool-closed:80");
  pool().put(p.conn);
  ::close(p.peer);
  EXPECT_EQ(pool().take("pool-closed:80", context.get_executor()), nullptr);

  // Bytes sent while idle answer no request: they would be taken for the
  // answer to the next one.
  Pair q = connection(context, "pool-stray:80");
  pool().put(q.conn);
  ASSERT_EQ(::send(q.peer, "HTTP/1.1 408 X\r\n\r\n", 18, MSG_NOSIGNAL), 18);
  EXPECT_EQ(pool().take("pool-stray:80", context.get_executor()), nullptr);
  ::close(q.peer);
}

TEST_F(Pool, ConnectionsOutliveTheEventLoopThatParkedThem) {
  asio::io_context later;
  {
    asio::io_context gone;
    pool().put(make(gone, "pool-loose:80"));
  }
  auto conn = pool().take("pool-loose:80", later.get_executor());
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(&conn->socket().get_executor().context(), &later);
  EXPECT_TRUE(conn->socket().is_open());
}

}  // namespace
