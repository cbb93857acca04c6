// Slow and abusive clients against the real binary with short limits: idle
// connections, heads, bodies and answers that stall are cut without an
// answer and with one log line each; feeds, forwards and announcements
// outlive every limit. Shedding with a lowered open-files limit: unfinished
// heads make room for a new request, the longest-waiting first, and feeds
// are never shed.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.hpp"

namespace e2e {
namespace {

constexpr std::string_view kSid = "0b7d3c1e-4f5a-4b6c-8d7e-9f0a1b2c3d4e";

// Short limits: idle 1 s, head 2 s, body 1 s.
const std::vector<std::string> kShortLimits = {"--idle-timeout", "1", "--header-timeout", "2",
                                               "--body-timeout", "1"};

std::uint16_t localPort(int fd) {
  sockaddr_in6 address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  // sin_port and sin6_port sit at the same offset.
  return ntohs(address.sin6_port);
}

// The cut's log line: the client's address and which limit.
std::string cutLine(int fd, std::string_view reason) {
  return "connection from 127.0.0.1:" + std::to_string(localPort(fd)) +
         " closed: " + std::string(reason);
}

// True when the peer has closed: the next read sees the end or a reset.
bool peerClosed(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class Limits : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args = kShortLimits) {
    server_ = std::make_unique<Server>(ServerOptions{.dir = dir_.path(), .args = std::move(args)});
    startExclusively(*server_);
  }
  // Waits until the server has closed the stream; true when it sent nothing before.
  static bool closedWithoutAnswer(Stream& stream, Duration timeout = kTimeout) {
    return stream.waitEnd(Deadline(timeout)) && stream.buffer().empty();
  }
  bool logged(const std::string& line, Duration timeout = kTimeout) {
    return server_->waitForOutput(line, timeout, Server::Output::Stderr);
  }
  // Waits until a connection that sends nothing is cut by the idle limit:
  // the limit's time has passed since the call.
  void idleLimitPasses() {
    Stream witness(Socket::connect());
    ASSERT_TRUE(closedWithoutAnswer(witness));
  }

  TempDir dir_;
  std::unique_ptr<Server> server_;
};

TEST_F(Limits, AnIdleConnectionIsClosedAfterItsLimit) {
  start();
  Stream idle(Socket::connect());
  const auto begun = Clock::now();
  EXPECT_TRUE(closedWithoutAnswer(idle));
  EXPECT_GE(Clock::now() - begun, 1s);
  EXPECT_TRUE(logged(cutLine(idle.socket().fd(), "no request within the idle timeout (1s)")))
      << server_->stderrText();
  EXPECT_EQ(get("/controllers").status, 200);
}

TEST_F(Limits, AKeepAliveConnectionIsClosedBetweenRequests) {
  start();
  Http client;
  EXPECT_EQ(client.request("GET", "/controllers").status, 200);
  EXPECT_EQ(client.request("GET", "/services").status, 200);
  const auto begun = Clock::now();
  EXPECT_TRUE(client.waitClosed());
  EXPECT_GE(Clock::now() - begun, 1s);
  EXPECT_TRUE(
      logged(cutLine(client.stream().socket().fd(), "no request within the idle timeout (1s)")));
}

// A byte every half second keeps no head alive past the header limit.
TEST_F(Limits, AHeadSentAByteAtATimeIsCutAtItsLimit) {
  start();
  Socket slow = Socket::connect();
  const auto begun = Clock::now();
  slow.sendAll("GET /controllers HTTP/1.1\r\nX-Slow: ");
  bool closed = false;
  for (int i = 0; i < 20 && !closed; ++i) {
    pollfd p{slow.fd(), POLLIN, 0};
    if (::poll(&p, 1, 500) > 0) {
      closed = true;
      break;
    }
    if (::send(slow.fd(), "a", 1, MSG_NOSIGNAL) != 1) closed = true;
  }
  ASSERT_TRUE(closed);
  EXPECT_GE(Clock::now() - begun, 2s);
  Stream rest(std::move(slow));
  EXPECT_TRUE(closedWithoutAnswer(rest));
  EXPECT_TRUE(logged(
      cutLine(rest.socket().fd(), "request head not complete within the header timeout (2s)")));
}

TEST_F(Limits, ABodyThatStopsMidwayIsCut) {
  start();
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"sized", "POST /controllers HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"cname\":"},
      {"chunked",
       "POST /controllers HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n{\"cn"},
  };
  for (const Case& c : cases) {
    Stream stream(Socket::connect());
    stream.socket().sendAll(c.request);
    EXPECT_TRUE(closedWithoutAnswer(stream)) << c.name << ": " << stream.buffer();
    EXPECT_TRUE(logged(cutLine(stream.socket().fd(),
                               "request body made no progress within the body timeout (1s)")))
        << c.name;
  }
  EXPECT_EQ(sqlQuery(server_->path("dump.db"), "SELECT count(*) FROM controllers;"), "0\n");
}

// A large file to a client that never reads: the answer stalls once the
// socket buffers are full, and is cut.
TEST_F(Limits, AnAnswerTheClientNeverReadsIsCut) {
  std::filesystem::create_directory(dir_.file("public"));
  std::filesystem::resize_file(
      (writeFile(dir_.file("public/big"), "x"), std::filesystem::path(dir_.file("public/big"))),
      64 << 20);
  start();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  Socket socket(fd);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  socket.sendAll("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(logged(cutLine(fd, "answer made no progress within the body timeout (1s)"), 15s))
      << server_->stderrText();
  EXPECT_EQ(get("/controllers").status, 200);
}

// Handlers waiting on something other than their client, and feeds, are
// never cut by the limits.
TEST_F(Limits, AFeedAndAForwardToASlowServiceOutliveEveryLimit) {
  std::promise<void> arrived;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TinyService service([&](const ServiceRequest&) {
    arrived.set_value();
    released.wait_for(15s);
    return ServiceReply{.body = "slow but sure"};
  });
  start();
  addServiceRow(server_->path("dump.db"), {"slow", kSid, service.addr()});
  WebSocket feed = WebSocket::connect("/noti");
  ASSERT_TRUE(feed.upgraded());
  auto forward = std::async(std::launch::async, [] {
    return Http(kPort, 20s).request("GET", "/services/" + std::string(kSid) + "/wait");
  });
  ASSERT_EQ(arrived.get_future().wait_for(kTimeout), std::future_status::ready);
  // Twice the idle limit and past the others: the feed and the forward
  // wait through every limit.
  idleLimitPasses();
  idleLimitPasses();
  idleLimitPasses();
  release.set_value();
  ASSERT_EQ(forward.wait_for(kTimeout), std::future_status::ready);
  const Response r = forward.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "slow but sure");
  ASSERT_EQ(post("/controllers", R"({"cname":"late"})").status, 200);
  EXPECT_EQ(feed.readMessage().data, "{\"Msg\":\"Added Controller\"}\n");
}

TEST_F(Limits, AnAnnouncementRunsItsWindowThroughAShortLimit) {
  start();
  const Response c = post("/controllers", R"({"cname":"yard"})");
  ASSERT_EQ(c.status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(c.body, m, std::regex("\"cid\":\"([^\"]*)\"")));
  const auto begun = Clock::now();
  const Response r = Http(kPort, 10s)
                         .request("POST", "/devices", {},
                                  R"({"cid":")" + m[1].str() + R"(","dname":"d","sname":"s"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "This operation is not permitted");
  EXPECT_GE(Clock::now() - begun, 3s);
}

// ---- Descriptors running short ----

// The server on one I/O thread (so that the order of shedding is the order
// of the connections) with the open-files limit lowered to `files`.
ServerOptions underLimit(int files) {
  return ServerOptions{.program = "/usr/bin/prlimit",
                       .args = {"--nofile=" + std::to_string(files) + ":" + std::to_string(files),
                                YM_BINARY, "--threads", "1"}};
}

class Shedding : public ::testing::Test {
 protected:
  void start(ServerOptions options) {
    server_ = std::make_unique<Server>(std::move(options));
    startExclusively(*server_);
  }
  std::unique_ptr<Server> server_;
};

// Under a small limit the descriptors kept aside are a part of it, not all.
TEST_F(Shedding, ASmallLimitStillServes) {
  start(underLimit(64));
  EXPECT_EQ(get("/controllers").status, 200);
  EXPECT_EQ(post("/controllers", R"({"cname":"small"})").status, 200);
}

TEST_F(Shedding, UnfinishedHeadsMakeRoomLongestWaitingFirstAndFeedsStay) {
  start(underLimit(160));
  WebSocket feed = WebSocket::connect("/noti");
  ASSERT_TRUE(feed.upgraded());
  // More than the limit holds: the oldest are shed as the newer come.
  std::vector<Socket> heads;
  for (int i = 0; i < 200; ++i) {
    heads.push_back(Socket::connect());
    heads.back().sendAll("GET /controllers HTTP/1.1\r\nHost: x\r\n");
  }
  const Response r = get("/controllers");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(
      server_->waitForOutput("descriptors running short", kTimeout, Server::Output::Stderr));
  std::size_t firstOpen = heads.size();
  for (std::size_t i = 0; i < heads.size() && firstOpen == heads.size(); ++i) {
    if (!peerClosed(heads[i].fd())) firstOpen = i;
  }
  std::size_t closedLater = 0;  // closed although an older one is still open
  for (std::size_t i = firstOpen; i < heads.size(); ++i) closedLater += peerClosed(heads[i].fd());
  EXPECT_GT(firstOpen, 0u);
  EXPECT_LT(firstOpen, heads.size());
  std::string pattern;
  for (const auto& h : heads) pattern += peerClosed(h.fd()) ? 'x' : '.';
  EXPECT_EQ(closedLater, 0u) << "closed (x) and open (.), oldest first: " << pattern;
  ASSERT_EQ(post("/controllers", R"({"cname":"through"})").status, 200);
  EXPECT_EQ(feed.readMessage().data, "{\"Msg\":\"Added Controller\"}\n");
}

// With nothing to shed (feeds and forwards), a new connection that would eat
// into the descriptors kept for the store is closed at once instead of
// hanging; once the forwards end, connections are served again.
TEST_F(Shedding, WithNothingToShedANewConnectionIsRefusedNotLeftHanging) {
  std::atomic<int> arrived{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TinyService service([&](const ServiceRequest&) {
    ++arrived;
    released.wait_for(15s);
    return ServiceReply{.body = "done"};
  });
  start(underLimit(128));
  addServiceRow(server_->path("dump.db"), {"slow", kSid, service.addr()});
  std::vector<WebSocket> feeds;
  for (int i = 0; i < 10; ++i) {
    feeds.push_back(WebSocket::connect("/noti"));
    ASSERT_TRUE(feeds.back().upgraded());
  }
  // Forwards that wait on their service until one is refused.
  std::vector<std::future<int>> forwards;
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    forwards.push_back(std::async(std::launch::async, [] {
      try {
        return Http(kPort, 20s).request("GET", "/services/" + std::string(kSid) + "/wait").status;
      } catch (const Failure&) {
        return 0;  // closed without an answer
      }
    }));
    for (Deadline d(kTimeout); arrived <= i && !refused && !d.passed();) {
      refused = forwards.back().wait_for(5ms) == std::future_status::ready;
    }
  }
  ASSERT_TRUE(refused) << forwards.size() << " forwards";
  EXPECT_EQ(forwards.back().get(), 0);
  forwards.pop_back();
  EXPECT_TRUE(server_->waitForOutput("and no connection to close: connection refused; retrying in",
                                     kTimeout, Server::Output::Stderr));
  release.set_value();
  for (auto& f : forwards) {
    ASSERT_EQ(f.wait_for(kTimeout), std::future_status::ready);
    EXPECT_EQ(f.get(), 200);
  }
  int status = 0;
  for (Deadline d(kTimeout); status != 200 && !d.passed();) {
    try {
      status = post("/controllers", R"({"cname":"after"})").status;
    } catch (const Failure&) {
      std::this_thread::sleep_for(20ms);  // refused while the pause lasts
    }
  }
  ASSERT_EQ(status, 200);
  for (auto& feed : feeds) EXPECT_EQ(feed.readMessage().data, "{\"Msg\":\"Added Controller\"}\n");
}

}  // namespace
}  // namespace e2e
