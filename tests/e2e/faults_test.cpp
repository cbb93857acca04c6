// Faults against the real binary, the quick ones: services that hang or
// break off, callers that leave, a docker that hangs, half-sent requests,
// feeds dropped without a word, and a store locked by another process. The
// longer campaigns are the scripts in tests/faults/.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.hpp"

namespace e2e {
namespace {

constexpr std::string_view kSid = "5a1c0f3e-7b2d-4c8e-9f10-2a3b4c5d6e7f";

std::string at(std::string_view rest) {
  return "/services/" + std::string(kSid) + std::string(rest);
}

// Waits (bounded) until the count is at most `baseline`; the last count.
std::size_t settledDescriptors(const Server& server, std::size_t baseline) {
  std::size_t count = descriptors(server);
  for (Deadline deadline(kTimeout); count > baseline && !deadline.passed();) {
    std::this_thread::sleep_for(10ms);
    count = descriptors(server);
  }
  return count;
}

void resetAndClose(Socket& socket) {
  linger l{1, 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  socket.close();
}

std::string registration() {
  auto r = post("/controllers", R"({"cname":"fault"})");
  return std::to_string(r.status) + " " + r.body.substr(0, 7);
}

class Faults : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}) {
    server_ = std::make_unique<Server>(std::move(options));
    startExclusively(*server_);
  }
  std::string db() const { return server_->path("dump.db"); }

  std::unique_ptr<Server> server_;
};

// ---- Forwarding ----

struct Leaving {
  const char* name;
  bool reset;
  std::string request;  // sent to the server, the service's address after it is known
};

void PrintTo(const Leaving& l, std::ostream* os) { *os << l.name; }

class CallerLeaves : public Faults, public ::testing::WithParamInterface<Leaving> {};

// Nothing else would end a forward whose service never answers: the caller
// leaving does, and the service's connection is let go with it.
TEST_P(CallerLeaves, EndsTheForwardToAServiceThatNeverAnswers) {
  start();
  Listener service;
  addServiceRow(db(), {"svc", kSid, "127.0.0.1:" + std::to_string(service.port())});
  const std::size_t baseline = descriptors(*server_);

  Socket caller = Socket::connect();
  caller.sendAll(GetParam().request);
  Stream forwarded(service.accept());
  ASSERT_TRUE(forwarded.socket().isOpen());
  forwarded.readUntil("\r\n\r\n", Deadline(kTimeout));
  // Meanwhile the server answers others.
  EXPECT_EQ(get("/controllers").status, 200);

  if (GetParam().reset) {
    resetAndClose(caller);
  } else {
    caller.close();
  }
  // A small body is taken whole before the service is left waiting.
  EXPECT_TRUE(forwarded.waitEnd(Deadline(kTimeout)));
  EXPECT_LE(settledDescriptors(*server_, baseline), baseline);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CallerLeaves,
    ::testing::Values(
        Leaving{"GetThenClose", false,
                "GET " + at("/wait") + " HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n"},
        Leaving{"GetThenReset", true,
                "GET " + at("/wait") + " HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n"},
        Leaving{"PostWithBodyThenClose", false,
                "POST " + at("/in") +
                    " HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nContent-Length: 5\r\n\r\nhello"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Faults, ServiceResettingMidAnswerCutsOnlyThatAnswer) {
  start();
  Listener service;
  addServiceRow(db(), {"svc", kSid, "127.0.0.1:" + std::to_string(service.port())});
  std::thread breaker([&service] {
    Stream s(service.accept());
    if (!s.socket().isOpen()) return;
    s.readUntil("\r\n\r\n", Deadline(kTimeout));
    s.socket().sendAll("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" +
                       std::string(1000, 'r'));
    std::this_thread::sleep_for(50ms);  // let the bytes go before the reset
    resetAndClose(s.socket());
  });
  // What came goes on framed as a body still to come, and the connection
  // ends before its last chunk: the caller can tell it was cut short.
  Http caller;
  caller.sendRaw("GET " + at("/x") + " HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n");
  breaker.join();
  const std::string answer = caller.stream().readToEnd(Deadline(kTimeout));
  const std::size_t split = answer.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << answer;
  const Head head = parseHead(answer.substr(0, split + 4));
  EXPECT_EQ(head.second, "200");
  EXPECT_EQ(head.headers.get("Transfer-Encoding").value_or(""), "chunked");
  EXPECT_EQ(answer.substr(split + 4), chunk(std::string(1000, 'r')));
  EXPECT_EQ(get("/controllers").status, 200);
  EXPECT_EQ(registration(), "200 {\"ID\":1");
}

// ---- A docker that hangs ----

// Launches wait on docker on threads of their own: more of them than the
// blocking-work pool has threads leave the store free, and each reaches
// docker without waiting for another to end.
TEST_F(Faults, HangingLaunchesHoldUpNeitherTheStoreNorOtherLaunches) {
  DockerStub docker;
  docker.hold("container ls");
  start({.env = {{"PATH", docker.path()}}});
  const unsigned launches =
      std::max(16u, 4 * std::max(1u, std::thread::hardware_concurrency())) + 1;
  std::vector<std::future<int>> answers;
  for (unsigned i = 0; i < launches; ++i) {
    answers.push_back(std::async(std::launch::async, [i] {
      Http c(kPort, 40s);
      return c.request("POST", "/services", {}, R"({"name":"img)" + std::to_string(i) + R"("})")
          .status;
    }));
  }
  ASSERT_TRUE(docker.waitForInvocations(launches));
  EXPECT_EQ(get("/controllers").status, 200);
  EXPECT_EQ(registration(), "200 {\"ID\":1");
  EXPECT_EQ(get("/services").status, 200);
  docker.release("container ls");
  for (auto& a : answers) EXPECT_EQ(a.get(), 201);
}

// ---- Half requests ----

TEST_F(Faults, HalfSentRequestsHoldUpNobodyElse) {
  start();
  const std::size_t baseline = descriptors(*server_);
  const std::string host = "Host: 127.0.0.1:3000\r\n";
  const std::vector<std::string> halves = {
      "GET /controllers HTTP/1.1\r\n" + host,
      "POST /controllers HTTP/1.1\r\n" + host + "Content-Length: 50\r\n\r\n{\"cname\":",
      "PUT /devices HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n10\r\n{\"d",
      "GET /noti HTTP/1.1\r\n" + host + "Upgrade: websocket\r\n",
      "P",
  };
  std::vector<Socket> hanging;
  for (int i = 0; i < 200; ++i) {
    hanging.push_back(Socket::connect());
    hanging.back().sendAll(halves[i % halves.size()]);
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(get("/controllers").status, 200);
    EXPECT_EQ(registration(), "200 {\"ID\":" + std::to_string(i + 1));
  }
  hanging.clear();
  EXPECT_LE(settledDescriptors(*server_, baseline), baseline);
}

// ---- Feeds dropped without a word ----

TEST_F(Faults, DroppedFeedsEndAtOnceAndLiveOnesStillHear) {
  start();
  auto live = WebSocket::connect("/noti");
  ASSERT_TRUE(live.upgraded());
  const std::size_t baseline = descriptors(*server_);
  for (int i = 0; i < 300; ++i) {
    auto feed = WebSocket::connect(i % 2 ? "/noti" : "/discover");
    ASSERT_TRUE(feed.upgraded());
    feed.close();
  }
  // Each feed reads its client, so it ends as soon as the client has gone,
  // before anything is broadcast.
  EXPECT_LE(settledDescriptors(*server_, baseline), baseline);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(registration(), "200 {\"ID\":" + std::to_string(i + 1));
    EXPECT_EQ(live.readMessage().data, "{\"Msg\":\"Added Controller\"}\n");
  }
  // The /discover feeds wake on an announcement: one that is not approved
  // wakes them twice, when filed and when its window ends.
  auto controller = post("/controllers", R"({"cname":"d"})");
  live.readMessage();
  const std::string id = controller.body.substr(controller.body.find("\"cid\":\"") + 7, 36);
  EXPECT_EQ(post("/devices", R"({"cid":")" + id + R"(","sname":"s"})").status, 200);
  EXPECT_LE(settledDescriptors(*server_, baseline), baseline);
}

// ---- A store locked by another process ----

// A RESERVED lock (BEGIN IMMEDIATE) leaves readers be: writes wait out the
// 5 s busy timeout and fail, reads and feeds go on, and all is well after.
TEST_F(Faults, StoreLockedByAnotherProcessRefusesWritesOnly) {
  start();
  auto feed = WebSocket::connect("/noti");
  ASSERT_TRUE(feed.upgraded());
  EXPECT_EQ(registration(), "200 {\"ID\":1");
  feed.readMessage();
  const std::string locked = server_->path("locked");
  auto holder = std::async(std::launch::async, [&] {
    return run(
        {"sqlite3", db(), "BEGIN IMMEDIATE;", ".shell touch " + locked + "; sleep 6", "COMMIT;"},
        {}, 20s);
  });
  for (Deadline deadline(kTimeout); !fileExists(locked) && !deadline.passed();) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fileExists(locked));

  auto write = std::async(std::launch::async, [] {
    return Http(kPort, 20s).request("POST", "/controllers", {}, R"({"cname":"locked"})");
  });
  EXPECT_EQ(get("/controllers").status, 200);
  EXPECT_EQ(get("/services").body, "[]\n");
  EXPECT_EQ(get("/devices").body, "[]\n");
  auto refused = write.get();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "database is locked");
  EXPECT_EQ(holder.get().status, 0);

  EXPECT_EQ(registration(), "200 {\"ID\":2");
  EXPECT_EQ(feed.readMessage().data, "{\"Msg\":\"Added Controller\"}\n");
  EXPECT_EQ(sqlQuery(db(), "PRAGMA integrity_check;"), "ok\n");
}

}  // namespace
}  // namespace e2e
