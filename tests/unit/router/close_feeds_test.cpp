// router::closeFeeds, as the graceful stop calls it from another thread:
// every open feed of both kinds gets close 1001 and then the end of its
// connection, and leaves its list.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "router/discovery.hpp"
#include "router/handlers.hpp"
#include "router/notifications.hpp"
#include "router/route.hpp"
#include "web/http/server.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A raw client: the handshake, then the server's frames.
class Client {
 public:
  Client(asio::io_context& io, unsigned short port, const std::string& path) : socket_(io) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: "
                                "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    asio::write(socket_, asio::buffer(request));
    const std::size_t n = asio::read_until(socket_, buffer_, "\r\n\r\n");
    head_ = std::string(static_cast<const char*>(buffer_.data().data()), n);
    buffer_.consume(n);
  }
  bool upgraded() const { return head_.starts_with("HTTP/1.1 101 "); }
  // The next frame's first byte and payload.
  std::pair<unsigned char, std::string> frame() {
    asio::read(socket_, buffer_,
               asio::transfer_at_least(buffer_.size() >= 2 ? 0 : 2 - buffer_.size()));
    const auto* p = static_cast<const unsigned char*>(buffer_.data().data());
    const unsigned char first = p[0];
    const std::size_t length = p[1] & 0x7F;  // the server's control frames are short
    buffer_.consume(2);
    if (buffer_.size() < length)
      asio::read(socket_, buffer_, asio::transfer_exactly(length - buffer_.size()));
    std::string payload(static_cast<const char*>(buffer_.data().data()), length);
    buffer_.consume(length);
    return {first, payload};
  }
  bool endsNow() {
    boost::system::error_code ec;
    char c;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof;
  }
  void close() { socket_.close(); }

 private:
  tcp::socket socket_;
  asio::streambuf buffer_;
  std::string head_;
};

TEST(CloseFeeds, EveryOpenFeedGetsGoingAwayAndEnds) {
  router::initRegistry();
  web::Server server([](web::Request& r, web::Response& w) {
    return r.path() == "/noti" ? router::GetNotification(r, w) : router::GetDiscoveredDevices(r, w);
  });
  ASSERT_FALSE(server.listen("127.0.0.1:0"));
  std::thread serving([&] { server.run(2); });

  asio::io_context io;
  std::vector<std::unique_ptr<Client>> clients;
  for (const char* path : {"/noti", "/discover", "/noti", "/discover"}) {
    clients.push_back(std::make_unique<Client>(io, server.port(), path));
    ASSERT_TRUE(clients.back()->upgraded());
  }
  // Each feed is listed once its handshake is answered.
  EXPECT_EQ(router::notificationCount(), 2u);
  EXPECT_EQ(router::registrySizes().feeds, 2u);

  router::closeFeeds();
  for (auto& c : clients) {
    const auto [first, payload] = c->frame();
    EXPECT_EQ(first, 0x88);  // FIN and close
    EXPECT_EQ(payload, std::string("\x03\xE9", 2));
    EXPECT_TRUE(c->endsNow());
    c->close();
  }
  // The clients have gone: the feeds end and leave their lists.
  for (int i = 0; i < 1000 && (router::notificationCount() || router::registrySizes().feeds); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(router::notificationCount(), 0u);
  EXPECT_EQ(router::registrySizes().feeds, 0u);
  server.stop();
  serving.join();
}

}  // namespace
