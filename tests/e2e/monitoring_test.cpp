// The paths for monitoring against the real binary: /healthz with a sound,
// a damaged and a locked store; /metrics read by the Prometheus client's own
// parser after known traffic.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/e2e.hpp"

namespace e2e {
namespace {

// ---- /healthz ----

class Health : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    ASSERT_TRUE(server_.waitReady());
  }
  std::string db() const { return server_.path("dump.db"); }

  Server server_;
};

TEST_F(Health, SoundStoreIsOkAndOnlyTheExactPathAnswers) {
  auto r = get("/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  Http http;
  http.sendRaw("HEAD /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto head = http.readResponse(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "2");
  EXPECT_EQ(head.body, "");

  EXPECT_EQ(post("/healthz", "").status, 405);
  EXPECT_EQ(get("/healthz/").status, 404);
  EXPECT_EQ(get("/healthz/").body, "404 page not found\n");
  EXPECT_EQ(get("/healthzz").status, 404);
}

TEST_F(Health, MissingTableIs503WithTheStoresText) {
  sqlQuery(db(), "DROP TABLE devices;");
  auto r = get("/healthz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "no such table: devices");
  Http http;
  http.sendRaw("HEAD /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(http.readResponse(true).status, 503);
}

// Reads would still answer from the file that was open, but every write
// fails: the store does not answer as it should until the file is back.
TEST_F(Health, AFileMovedAwayIs503UntilItIsBack) {
  ASSERT_EQ(get("/healthz").status, 200);
  std::filesystem::rename(db(), db() + ".moved");
  auto r = get("/healthz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "the database file was moved or removed while open");
  std::filesystem::rename(db() + ".moved", db());
  EXPECT_EQ(get("/healthz").status, 200);
  EXPECT_EQ(post("/controllers", R"({"cname":"back"})").status, 200);
}

// Another process holds the file's exclusive lock for longer than the store's
// wait at /healthz (1 s) but shorter than its busy timeout (5 s): a read that
// waited as long as the store's other statements would get through and say
// ok, so the 503 shows the bound.
TEST_F(Health, LockedFileIs503WithinTheBoundAndOkAfter) {
  ASSERT_EQ(get("/healthz").status, 200);
  const std::string locked = server_.path("locked");
  auto holder = std::async(std::launch::async, [&] {
    return run(
        {"sqlite3", db(), "BEGIN EXCLUSIVE;", ".shell touch " + locked + "; sleep 4", "COMMIT;"},
        {}, 20s);
  });
  for (Deadline deadline(kTimeout); !fileExists(locked) && !deadline.passed();) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fileExists(locked));
  auto r = Http(kPort, 10s).request("GET", "/healthz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "database is locked");
  EXPECT_TRUE(fileExists(locked));
  EXPECT_EQ(holder.get().status, 0);
  EXPECT_EQ(get("/healthz").status, 200);
}

// ---- /metrics ----

// A page as the Prometheus client's parser reads it.
struct Page {
  std::map<std::string, std::string> families;  // name -> "TYPE HELP"
  std::map<std::string, double> samples;        // NAME{sorted labels} -> value

  double at(const std::string& series) const {
    auto it = samples.find(series);
    if (it == samples.end()) throw Failure("no sample " + series);
    return it->second;
  }
};

// An interpreter with the Prometheus client: Debian's python3-prometheus-client
// is installed for the system's interpreter, which another python3 first on
// PATH may not see.
const std::string& pythonWithParser() {
  static const std::string found = [] {
    for (std::string candidate : {"python3", "/usr/bin/python3"}) {
      if (!candidate.starts_with("/") && !findProgram(candidate)) continue;
      if (candidate.starts_with("/") && !fileExists(candidate)) continue;
      if (run({candidate, "-c", "import prometheus_client.parser"}).status == 0) return candidate;
    }
    throw Failure("no python3 with the prometheus_client module (python3-prometheus-client)");
  }();
  return found;
}

Page scrape() {
  auto r = get("/metrics");
  if (r.status != 200) throw Failure("GET /metrics: " + std::to_string(r.status));
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto parsed =
      run({pythonWithParser(), std::string(YM_SOURCE_DIR) + "/tests/e2e/support/parse_metrics.py"},
          r.body);
  if (parsed.status != 0) throw Failure("the parser refused the page: " + parsed.err);
  Page page;
  std::istringstream lines(parsed.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string kind, name, rest;
    fields >> kind >> name;
    std::getline(fields, rest);
    if (kind == "family") page.families[name] = rest.substr(1);
    if (kind == "sample") page.samples[name] = std::stod(rest);
  }
  return page;
}

// A request is counted once its answer has gone, and a handler may still
// act after its answer (an approved announcement leaves the waiting list
// after its 201), so a client that has read the answer can scrape before
// either: scrape until every series of `atLeast` has reached its value and
// every one of `settled` reads its value, or for a second, and let the
// assertions say what is off.
Page scrapeOnceCounted(const std::map<std::string, double>& atLeast,
                       const std::map<std::string, double>& settled = {}) {
  auto counted = [&](const Page& page) {
    for (const auto& [series, value] : atLeast) {
      auto found = page.samples.find(series);
      if (found == page.samples.end() || found->second < value) return false;
    }
    for (const auto& [series, value] : settled) {
      auto found = page.samples.find(series);
      if (found == page.samples.end() || found->second != value) return false;
    }
    return true;
  };
  Page page = scrape();
  for (Deadline deadline(1s); !counted(page) && !deadline.passed(); page = scrape()) {
    std::this_thread::sleep_for(10ms);
  }
  return page;
}

std::string requests(const std::string& route, int status) {
  return "yardmaster_http_requests_total{route=\"" + route + "\",status=\"" +
         std::to_string(status) + "\"}";
}
std::string outcome(const std::string& family, const std::string& outcome) {
  return family + "{outcome=\"" + outcome + "\"}";
}

// The identifier of the device named `dname` once a list on the feed shows it.
std::optional<std::string> listed(WebSocket& feed, const std::string& dname) {
  const std::regex entry("\"did\":\"([^\"]*)\",\"dname\":\"" + dname + "\"");
  for (int i = 0; i < 10; ++i) {
    const std::string list = feed.readMessage().data;
    std::smatch m;
    if (std::regex_search(list, m, entry)) return m[1];
  }
  return std::nullopt;
}

class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(server_.path("public"));
    writeFile(server_.path("public/index.html"), "<!doctype html><p>console</p>");
    server_.start();
    ASSERT_TRUE(server_.waitReady());
  }
  std::string db() const { return server_.path("dump.db"); }

  DockerStub docker_;
  Server server_{ServerOptions{.env = {{"PATH", docker_.path()}}}};
};

TEST_F(Metrics, EveryFamilyHasHelpAndTheProcessFiguresAreThere) {
  const Page page = scrape();
  const std::map<std::string, std::string> types = {
      {"yardmaster_http_requests", "counter"},
      {"yardmaster_http_request_duration_seconds", "histogram"},
      {"yardmaster_feeds_open", "gauge"},
      {"yardmaster_devices_waiting", "gauge"},
      {"yardmaster_announcements", "counter"},
      {"yardmaster_forwards", "counter"},
      {"yardmaster_store_statements", "counter"},
      {"yardmaster_store_statement_failures", "counter"},
      {"yardmaster_store_busy_waits", "counter"},
      {"yardmaster_docker_runs", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_cpu_seconds", "counter"},
      {"process_start_time_seconds", "gauge"}};
  for (const auto& [name, type] : types) {
    ASSERT_TRUE(page.families.count(name)) << name;
    const std::string& typeAndHelp = page.families.at(name);
    EXPECT_EQ(typeAndHelp.substr(0, type.size() + 1), type + " ") << name;
    EXPECT_GT(typeAndHelp.size(), type.size() + 10) << name << ": no help";
  }
  EXPECT_GT(page.at("process_resident_memory_bytes{}"), 1 << 20);
  EXPECT_GT(page.at("process_open_fds{}"), 3);
  EXPECT_GT(page.at("process_start_time_seconds{}"), 1.5e9);
  EXPECT_GE(page.at("process_cpu_seconds_total{}"), 0);
}

TEST_F(Metrics, CountsFollowKnownTraffic) {
  TinyService service;
  addServiceRow(db(), {"svc", "sid-1", service.addr()});
  const Page before = scrape();

  // Requests: three registrations, two listings, a file, paths no route
  // serves, a method a path does not take, forwards known and unknown.
  std::string cid;
  for (int i = 0; i < 3; ++i) {
    auto r = post("/controllers", R"({"cname":"c)" + std::to_string(i) + "\"}");
    ASSERT_EQ(r.status, 200);
    std::smatch m;
    std::regex_search(r.body, m, std::regex("\"cid\":\"([^\"]*)\""));
    cid = m[1];
  }
  EXPECT_EQ(get("/controllers").status, 200);
  EXPECT_EQ(get("/controllers").status, 200);
  EXPECT_EQ(get("/").status, 200);
  EXPECT_EQ(get("/nothing-here").status, 404);
  EXPECT_EQ(get("/nothing-here/either").status, 404);
  EXPECT_EQ(fetch("DELETE", "/devices").status, 405);
  EXPECT_EQ(post("//devices", "{}").status, 301);
  EXPECT_EQ(get("/services/sid-1/x").status, 200);
  EXPECT_EQ(get("/services/sid-1/y").status, 200);
  EXPECT_EQ(get("/services/unknown/x").status, 404);
  // A container launch: the listing and the run.
  EXPECT_EQ(post("/services", R"({"name":"img"})").status, 201);

  // Feeds and a waiting announcement, seen while they last.
  auto noti = WebSocket::connect("/noti");
  auto discover = WebSocket::connect("/discover");
  ASSERT_TRUE(noti.upgraded());
  ASSERT_TRUE(discover.upgraded());
  auto waiting = std::async(std::launch::async, [&] {
    return Http(kPort, 10s)
        .request("POST", "/devices", {}, R"({"cid":")" + cid + R"(","dname":"d","sname":"svc"})");
  });
  ASSERT_TRUE(listed(discover, "d"));
  const Page during = scrape();
  EXPECT_EQ(during.at("yardmaster_feeds_open{kind=\"notification\"}"), 1);
  EXPECT_EQ(during.at("yardmaster_feeds_open{kind=\"discovery\"}"), 1);
  EXPECT_EQ(during.at("yardmaster_devices_waiting{}"), 1);
  EXPECT_EQ(waiting.get().body, "This operation is not permitted");  // the window ends

  // An approved announcement.
  auto approved = std::async(std::launch::async, [&] {
    return Http(kPort, 10s)
        .request("POST", "/devices", {}, R"({"cid":")" + cid + R"(","dname":"e","sname":"svc"})");
  });
  const auto did = listed(discover, "e");
  ASSERT_TRUE(did);
  EXPECT_EQ(put("/devices", R"({"did":")" + *did + "\"}").status, 200);
  EXPECT_EQ(approved.get().status, 201);

  auto was = [&](const std::string& series) {
    auto found = before.samples.find(series);
    return found == before.samples.end() ? 0 : found->second;
  };
  const Page after =
      scrapeOnceCounted({{requests("/devices", 201), was(requests("/devices", 201)) + 1},
                         {requests("/devices", 200), was(requests("/devices", 200)) + 2}},
                        {{"yardmaster_devices_waiting{}", 0}});
  auto grew = [&](const std::string& series) { return after.at(series) - was(series); };
  EXPECT_EQ(grew(requests("/controllers", 200)), 5);
  EXPECT_EQ(grew(requests("static", 200)), 1);
  EXPECT_EQ(grew(requests("unmatched", 404)), 2);
  EXPECT_EQ(grew(requests("unmatched", 301)), 1);
  EXPECT_EQ(grew(requests("/devices", 405)), 1);
  EXPECT_EQ(grew(requests("/devices", 200)), 2);  // the refused announcement and the approval
  EXPECT_EQ(grew(requests("/devices", 201)), 1);
  EXPECT_EQ(grew(requests("/services/{sid}", 200)), 2);
  EXPECT_EQ(grew(requests("/services/{sid}", 404)), 1);
  EXPECT_EQ(grew(requests("/services", 201)), 1);
  // Every page before this one was a request too.
  EXPECT_GE(grew(requests("/metrics", 200)), 2);
  for (const auto& [series, value] : after.samples) {
    EXPECT_EQ(series.find("/services/sid-1"), std::string::npos) << "a raw path as label";
  }
  const std::string controllers = "{route=\"/controllers\"}";
  EXPECT_EQ(grew("yardmaster_http_request_duration_seconds_count" + controllers), 5);
  EXPECT_EQ(after.at("yardmaster_http_request_duration_seconds_bucket{le=\"+Inf\",route=\"/"
                     "controllers\"}"),
            after.at("yardmaster_http_request_duration_seconds_count" + controllers));
  EXPECT_GT(grew("yardmaster_http_request_duration_seconds_sum" + controllers), 0);
  // The announcement that waited out its window took it.
  EXPECT_GE(after.at("yardmaster_http_request_duration_seconds_sum{route=\"/devices\"}"), 3);

  EXPECT_EQ(grew(outcome("yardmaster_announcements_total", "approved")), 1);
  EXPECT_EQ(grew(outcome("yardmaster_announcements_total", "not_approved")), 1);
  EXPECT_EQ(grew(outcome("yardmaster_announcements_total", "failed")), 0);
  EXPECT_EQ(grew(outcome("yardmaster_forwards_total", "answered")), 2);
  EXPECT_EQ(grew(outcome("yardmaster_forwards_total", "unknown_service")), 1);
  EXPECT_EQ(grew(outcome("yardmaster_forwards_total", "failed")), 0);
  EXPECT_EQ(grew(outcome("yardmaster_docker_runs_total", "ok")), 2);
  EXPECT_EQ(grew(outcome("yardmaster_docker_runs_total", "failed")), 0);
  EXPECT_EQ(after.at("yardmaster_devices_waiting{}"), 0);
  // Registrations, lookups, the approved device and its service at the
  // least; the unknown service's lookup failed.
  EXPECT_GE(grew("yardmaster_store_statements_total{}"), 10);
  EXPECT_GE(grew("yardmaster_store_statement_failures_total{}"), 1);
  EXPECT_EQ(grew("yardmaster_store_busy_waits_total{}"), 0);
}

TEST_F(Metrics, FailuresAreCountedByOutcome) {
  docker_.answer("container run", "", 125, "docker: invalid reference format.\n");
  EXPECT_EQ(post("/services", R"({"name":"bad"})").status, 400);
  // A service nobody listens at.
  std::string addr;
  {
    Listener gone;
    addr = "127.0.0.1:" + std::to_string(gone.port());
  }
  addServiceRow(db(), {"svc", "sid-2", addr});
  EXPECT_EQ(get("/services/sid-2/x").status, 400);
  const Page page = scrapeOnceCounted({{requests("/services/{sid}", 400), 1}});
  EXPECT_EQ(page.at(outcome("yardmaster_docker_runs_total", "failed")), 1);
  EXPECT_EQ(page.at(outcome("yardmaster_docker_runs_total", "ok")), 1);  // the listing
  EXPECT_EQ(page.at(outcome("yardmaster_forwards_total", "failed")), 1);
  EXPECT_EQ(page.at(requests("/services/{sid}", 400)), 1);
}

}  // namespace
}  // namespace e2e
