// The graceful stop of the real binary on SIGTERM, SIGINT and SIGHUP: no new
// connections, idle ones closed at once, requests in flight finished, the
// store closed with no journal left, exit status 0; a second signal ends the
// process at once with status 1.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.hpp"

namespace e2e {
namespace {

std::string signalName(int signal) {
  return signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM";
}

class Stop : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>();
    startExclusively(*server_);
  }
  std::string db() const { return server_->path("dump.db"); }
  std::string registerController(const std::string& name) {
    const Response r = post("/controllers", R"({"cname":")" + name + "\"}");
    std::smatch m;
    if (r.status != 200 || !std::regex_search(r.body, m, std::regex("\"cid\":\"([^\"]*)\""))) {
      throw Failure("registration failed: " + r.body);
    }
    return m[1];
  }
  // An announcement, which keeps its request in flight for the 3 s window.
  std::future<Response> announce(const std::string& cid) {
    return std::async(std::launch::async, [cid] {
      return Http(kPort, 15s)
          .request("POST", "/devices", {}, R"({"cid":")" + cid + R"(","dname":"d","sname":"s"})");
    });
  }
  // Waits until the discovery feed lists a waiting device.
  static bool listsADevice(WebSocket& discover) {
    for (int i = 0; i < 5; ++i) {
      if (discover.readMessage().data.find("\"did\"") != std::string::npos) return true;
    }
    return false;
  }
  bool stopBegan() {
    return server_->waitForOutput("requests in flight have up to 10s", kTimeout,
                                  Server::Output::Stderr);
  }
  void expectStoreClosedCleanly() {
    EXPECT_FALSE(fileExists(db() + "-journal"));
    EXPECT_EQ(sqlQuery(db(), "PRAGMA integrity_check;"), "ok\n");
  }

  std::unique_ptr<Server> server_;
};

class StopOn : public Stop, public ::testing::WithParamInterface<int> {};

TEST_P(StopOn, FinishesRequestsInFlightAndClosesIdleConnections) {
  const std::string cid = registerController("yard");
  WebSocket discover = WebSocket::connect("/discover");
  ASSERT_TRUE(discover.upgraded());
  Http idle;
  ASSERT_EQ(idle.request("GET", "/controllers").status, 200);
  auto announcement = announce(cid);
  ASSERT_TRUE(listsADevice(discover));

  ASSERT_EQ(::kill(server_->pid(), GetParam()), 0);
  ASSERT_TRUE(stopBegan());
  EXPECT_TRUE(idle.waitClosed());
  EXPECT_FALSE(portAccepts(kPort));
  // The announcement runs out its window and is answered as usual.
  ASSERT_EQ(announcement.wait_for(10s), std::future_status::ready);
  const Response r = announcement.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "This operation is not permitted");
  EXPECT_EQ(r.header("Connection"), "close");

  // The feed is closed with 1001 (going away) once the requests are done.
  std::string closeCode;
  for (int i = 0; i < 5 && closeCode.empty(); ++i) {
    const Message m = discover.readMessage(10s);
    if (m.opcode == opcode::kClose) closeCode = m.data.substr(0, 2);
  }
  EXPECT_EQ(closeCode, std::string("\x03\xe9"));
  discover.sendClose(1001);
  EXPECT_EQ(server_->waitExit(15s), std::optional<int>(0)) << server_->stderrText();
  EXPECT_TRUE(discover.waitClosed());
  const std::string err = server_->stderrText();
  EXPECT_NE(err.find("stopping on " + signalName(GetParam())), std::string::npos) << err;
  EXPECT_NE(err.find("stopped: 1 of 1 requests in flight finished, 1 of 1 feeds closed"),
            std::string::npos)
      << err;
  expectStoreClosedCleanly();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopOn, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return signalName(info.param); });

// Started to ignore hang-ups (nohup), the server goes on ignoring them.
TEST(StopOnHangUp, IsLeftToAServerStartedToIgnoreIt) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction was {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &was), 0);
  Server server;
  startExclusively(server);
  ::sigaction(SIGHUP, &was, nullptr);
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  EXPECT_FALSE(server.waitExit(500ms).has_value());
  EXPECT_EQ(get("/healthz").status, 200);
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.waitExit(15s), std::optional<int>(0));
}

// Registrations run back to back on keep-alive connections when the stop
// comes: every one acknowledged is stored, and the store is left whole.
TEST_F(Stop, UnderRegistrationsLosesNoAcknowledgedOne) {
  constexpr int kClients = 8;
  constexpr int kPerClient = 2000;
  std::mutex mutex;
  std::vector<std::string> acknowledged;
  std::atomic<int> count{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      try {
        Http client;
        for (int i = 0; i < kPerClient; ++i) {
          const std::string name = "c" + std::to_string(c) + "-" + std::to_string(i);
          const Response r =
              client.request("POST", "/controllers", {}, R"({"cname":")" + name + "\"}");
          if (r.status != 200) break;
          std::lock_guard<std::mutex> guard(mutex);
          acknowledged.push_back(name);
          ++count;
          if (r.header("Connection") == "close") break;
        }
      } catch (const Failure&) {
        // The stop closed the connection or refused a new one.
      }
    });
  }
  for (Deadline d(kTimeout); count < 200 && !d.passed();) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
  for (auto& t : clients) t.join();
  EXPECT_EQ(server_->waitExit(15s), std::optional<int>(0)) << server_->stderrText();
  ASSERT_GE(acknowledged.size(), 200u);
  const auto rows = sqlRows(db(), "SELECT cname FROM controllers;");
  const std::set<std::string> stored(rows.begin(), rows.end());
  std::size_t lost = 0;
  for (const auto& name : acknowledged) lost += stored.count(name) == 0;
  EXPECT_EQ(lost, 0u) << acknowledged.size() << " acknowledged, " << stored.size() << " stored";
  expectStoreClosedCleanly();
}

TEST_F(Stop, ASecondSignalEndsAtOnceWithStatusOne) {
  const std::string cid = registerController("yard");
  WebSocket discover = WebSocket::connect("/discover");
  ASSERT_TRUE(discover.upgraded());
  auto announcement = announce(cid);
  ASSERT_TRUE(listsADevice(discover));
  ASSERT_EQ(::kill(server_->pid(), SIGINT), 0);
  ASSERT_TRUE(stopBegan());
  ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
  EXPECT_EQ(server_->waitExit(kTimeout), std::optional<int>(1));
  EXPECT_NE(server_->stderrText().find("SIGTERM during the stop: ending at once"),
            std::string::npos);
  // The stop was not waited out: the announcement got no answer.
  ASSERT_EQ(announcement.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(announcement.get(), Failure);
}

// Store work that waits behind another process's lock does not outlast the
// stop: past the grace, what has not started fails at once, and what has
// ends within one busy timeout. Queued to the end, eight rounds of the
// blocking-work pool's threads would each wait the whole 5 s.
TEST_F(Stop, StoreWorkQueuedBehindALockDoesNotHoldItUp) {
  const std::string locked = server_->path("locked");
  const std::string release = server_->path("release");
  auto holder = std::async(std::launch::async, [&] {
    return run({"sqlite3", db(), "BEGIN EXCLUSIVE;",
                ".shell touch " + locked + "; for i in $(seq 900); do [ -e " + release +
                    " ] && break; sleep 0.1; done",
                "COMMIT;"},
               {}, 120s);
  });
  for (Deadline deadline(kTimeout); !fileExists(locked) && !deadline.passed();) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fileExists(locked));
  const unsigned pool = std::max(16u, 4 * std::max(1u, std::thread::hardware_concurrency()));
  const std::string body = R"({"cname":"late"})";
  const std::string request =
      "POST /controllers HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::unique_ptr<Http>> callers;
  for (unsigned i = 0; i < 8 * pool; ++i) {
    callers.push_back(std::make_unique<Http>(kPort, 60s));
    callers.back()->sendRaw(request);
  }
  for (Deadline deadline(kTimeout); descriptors(*server_) < callers.size() && !deadline.passed();) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
  const auto exit = server_->waitExit(30s);
  std::ofstream(release).put('\n');
  EXPECT_EQ(holder.get().status, 0);
  EXPECT_EQ(exit, std::optional<int>(0)) << server_->stderrText();
  expectStoreClosedCleanly();
}

// A log nobody reads stops every write to it, the stop's own lines too; a
// second signal still ends the process at once.
TEST(StopWithAStalledLog, ASecondSignalStillEndsIt) {
  Server server({.args = {"--threads", "1"}, .outputUnread = true});
  startExclusively(server);
  // Each answer adds a line to the log until the pipe is full and the
  // thread writing it waits.
  bool stalled = false;
  for (int i = 0; i < 5000 && !stalled; ++i) {
    try {
      stalled = Http(kPort, 2s).request("GET", "/services").status != 200;
    } catch (const Failure&) {
      stalled = true;
    }
  }
  ASSERT_TRUE(stalled);
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  // Sent again until it ends: two sent before the first is taken may merge
  // into one (a sanitizer's signal handling may hold the first back).
  std::optional<int> exit;
  for (int i = 0; i < 100 && !exit; ++i) {
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    exit = server.waitExit(100ms);
  }
  EXPECT_EQ(exit, std::optional<int>(1));
}

}  // namespace
}  // namespace e2e
