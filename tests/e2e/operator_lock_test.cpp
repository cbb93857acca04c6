// The operator lock against the real binary: every route with and without
// the token, the sign-in and its cookie, cross-site requests, the limit on
// wrong sign-ins, the feeds, and the start-up checks of the token file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kToken = "op-7f3c9a1e5b2d48c6a0e4f1b3d5c7e9a2";
const std::string kForeign = "http://evil.example";

// One request of the table: what the server answers without a token
// configured, which is also the answer it gives with one to a caller who
// may make it.
struct Row {
  const char* method;
  const char* target;
  const char* body;
  bool open;
  int status;         // today's status
  const char* reply;  // today's body, or nullptr when it varies
  bool cors;          // today's answer carries the CORS pair
};

// Every route of the table (a feed's GET without the upgrade is refused by
// the feed itself), the paths of the health check and the metrics, the
// removals, a path no route names, and the page's files.
const Row kRows[] = {
    {"GET", "/controllers", "", false, 200, nullptr, true},
    {"POST", "/controllers", R"({"cname":"lock"})", true, 200, nullptr, true},
    {"GET", "/services", "", false, 200, nullptr, true},
    {"POST", "/services", "x", false, 400, "invalid character 'x' looking for beginning of value",
     false},
    {"PUT", "/services", "x", false, 400, "", false},
    {"POST", "/devices", "x", true, 400, "", false},
    {"GET", "/devices", "", false, 200, "[]\n", true},
    {"PUT", "/devices", R"({"did":"nobody"})", false, 400, "Wrong Device ID is Sended", true},
    {"OPTIONS", "/devices", "", false, 400, "EOF", true},
    {"GET", "/services/0000/x", "", false, 404, "", false},
    {"POST", "/services/", "", false, 404, "", false},
    {"GET", "/noti", "", false, 400, nullptr, false},
    {"GET", "/discover", "", false, 400, nullptr, false},
    {"GET", "/healthz", "", true, 0, nullptr, false},
    {"GET", "/metrics", "", false, 0, nullptr, false},
    {"DELETE", "/devices/0000", "", false, 404, "", true},
    {"OPTIONS", "/devices/0000", "", false, 204, "", true},
    {"DELETE", "/controllers/0000", "", false, 404, "", true},
    {"GET", "/nothing-here", "", false, 404, "404 page not found\n", false},
    {"GET", "/", "", true, 200, "<p>console</p>\n", false},
    {"HEAD", "/index.html", "", true, 200, "", false},
};

std::string rowName(const Row& row) { return std::string(row.method) + " " + row.target; }

Response send(const Row& row, const HeaderList& headers = {}) {
  return fetch(row.method, row.target, headers, row.body);
}

// The answer of a caller allowed in: today's, where the table knows it.
// Locked, no answer may be shown in another page's frame: SameSite and the
// Origin check do not stop a page of the same site from framing the console.
// A service's answer is sandboxed as well (its own origin, without the session).
void expectNotFramed(const Response& r, bool forward = false) {
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("Content-Security-Policy"),
            forward ? "sandbox allow-scripts allow-forms allow-popups; frame-ancestors 'none'"
                    : "frame-ancestors 'none'");
}

bool forwards(const Row& row) { return std::string_view(row.target).starts_with("/services/"); }

void expectServed(const Row& row, const Response& r, const Response& today) {
  SCOPED_TRACE(rowName(row));
  EXPECT_EQ(r.status, today.status);
  if (row.reply) {
    EXPECT_EQ(r.body, row.reply);
  }
  EXPECT_EQ(r.headers.has("Access-Control-Allow-Origin"), row.cors);
  EXPECT_FALSE(r.headers.has("WWW-Authenticate"));
  expectNotFramed(r, forwards(row));
  EXPECT_FALSE(today.headers.has("X-Frame-Options")) << "an unlocked server adds nothing";
  EXPECT_FALSE(today.headers.has("Content-Security-Policy")) << "an unlocked server adds nothing";
}

void expectRefused(const Row& row, const Response& r, int status) {
  SCOPED_TRACE(rowName(row));
  EXPECT_EQ(r.status, status);
  const bool head = std::string_view(row.method) == "HEAD";
  EXPECT_EQ(r.body, head ? "" : status == 401 ? "unauthorized" : "forbidden");
  EXPECT_EQ(r.header("WWW-Authenticate"), status == 401 ? "Bearer" : "");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), row.cors ? "*" : "");
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"),
            row.cors ? "POST, GET, OPTIONS, PUT, DELETE" : "");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  expectNotFramed(r);
}

void preparePublic(const Server& server) {
  ::mkdir(server.path("public").c_str(), 0755);
  writeFile(server.path("public/index.html"), "<p>console</p>\n");
}

std::string writeToken(const Server& server, std::string_view content, mode_t mode = 0600) {
  const std::string path = server.path("token");
  writeFile(path, content);
  ::chmod(path.c_str(), mode);
  return path;
}

ServerOptions locked() { return ServerOptions{.args = {"--operator-token-file", "token"}}; }

// Today's answers, from a server without a token: the table's statuses and
// bodies hold, and nothing asks for a credential.
std::vector<Response> todaysAnswers() {
  Server server;
  preparePublic(server);
  startExclusively(server);
  std::vector<Response> out;
  for (const Row& row : kRows) {
    Response r = send(row);
    SCOPED_TRACE(rowName(row));
    if (row.status != 0) {
      EXPECT_EQ(r.status, row.status);
    }
    if (row.reply) {
      EXPECT_EQ(r.body, row.reply);
    }
    EXPECT_EQ(r.headers.has("Access-Control-Allow-Origin"), row.cors);
    EXPECT_NE(r.status, 401);
    out.push_back(std::move(r));
  }
  // The sign-in is the lock's own path: without a token there is none.
  EXPECT_EQ(post("/session", "{\"token\":\"" + kToken + "\"}").status, 404);
  EXPECT_EQ(fetch("DELETE", "/session").status, 404);
  return out;
}

std::string cookieOf(const Response& signIn) {
  std::smatch m;
  const std::string header = signIn.header("Set-Cookie");
  if (!std::regex_match(header, m,
                        std::regex("ym_session=([A-Za-z0-9_-]{43}); HttpOnly; "
                                   "SameSite=Strict; Path=/"))) {
    throw Failure("no session cookie in '" + header + "'");
  }
  return "ym_session=" + m[1].str();
}

class OperatorLock : public ::testing::Test {
 protected:
  void SetUp() override {
    today_ = todaysAnswers();
    ASSERT_FALSE(HasFailure());
    server_ = std::make_unique<Server>(locked());
    preparePublic(*server_);
    writeToken(*server_, kToken + "\n");
    startExclusively(*server_);
  }

  void TearDown() override {
    // The token is never logged, echoed or printed.
    EXPECT_THAT(server_->stdoutText(), Not(HasSubstr(kToken)));
    EXPECT_THAT(server_->stderrText(), Not(HasSubstr(kToken)));
  }

  Response signIn(std::string_view token, const HeaderList& headers = {}) {
    return post("/session", "{\"token\":\"" + std::string(token) + "\"}", headers);
  }

  std::vector<Response> today_;
  std::unique_ptr<Server> server_;
};

TEST_F(OperatorLock, WithoutACredentialOnlyTheOpenRequestsAreServed) {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const Row& row = kRows[i];
    const Response r = send(row);
    if (row.open) {
      expectServed(row, r, today_[i]);
    } else {
      expectRefused(row, r, 401);
    }
  }
  // Each refusal is in the request log as usual.
  // A line is written once its answer has gone, so wait for the one asked about.
  EXPECT_TRUE(server_->waitForOutput("| 401 | ", kTimeout, Server::Output::Stdout));
  EXPECT_TRUE(server_->waitForOutput(" | GET /metrics\n", kTimeout, Server::Output::Stdout));
}

TEST_F(OperatorLock, TheBearerTokenOpensEverything) {
  const std::vector<std::pair<std::string, std::string>> spellings = {
      {"Authorization", "Bearer " + kToken}, {"authorization", "bearer  " + kToken}};
  for (const auto& header : spellings) {
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
      // A token is no ambient credential: where the request comes from does not matter.
      expectServed(kRows[i], send(kRows[i], {header, {"Origin", kForeign}}), today_[i]);
    }
  }
}

// A service that echoes what it is given as text: sniffed, its answer is a
// page, whose scripts must not run as the console with the operator's session.
TEST_F(OperatorLock, AServicesAnswerIsSandboxed) {
  TinyService service([](const ServiceRequest&) {
    return ServiceReply{.headers = {{"Content-Type", "text/plain"}},
                        .body = "<html><script>fetch('/controllers')</script>"};
  });
  const std::string sid = "11111111-2222-4333-8444-555555555555";
  addServiceRow(server_->path("dump.db"), {"echo", sid, service.addr()});
  const Response r =
      fetch("GET", "/services/" + sid + "/page", {{"Authorization", "Bearer " + kToken}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  expectNotFramed(r, true);
}

TEST_F(OperatorLock, AWrongTokenIsRefused) {
  const std::vector<std::string> wrong = {"Bearer " + kToken.substr(0, kToken.size() - 1),
                                          "Bearer " + kToken + "x",
                                          "Bearer " + std::string(kToken.size(), 'a'),
                                          "Basic " + kToken,
                                          "Bearer",
                                          kToken};
  for (const std::string& value : wrong) {
    for (const Row& row : kRows) {
      if (!row.open) expectRefused(row, send(row, {{"Authorization", value}}), 401);
    }
  }
}

TEST_F(OperatorLock, TheSessionCookieOpensEverythingForPagesOfThisHost) {
  const Response in = signIn(kToken, {{"Origin", "http://127.0.0.1:3000"}});
  ASSERT_EQ(in.status, 204);
  EXPECT_EQ(in.body, "");
  const std::string cookie = cookieOf(in);
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const Row& row = kRows[i];
    expectServed(row, send(row, {{"Cookie", cookie}}), today_[i]);
    expectServed(row,
                 send(row, {{"Cookie", "a=b; " + cookie}, {"Origin", "http://127.0.0.1:3000"}}),
                 today_[i]);
    const Response foreign = send(row, {{"Cookie", cookie}, {"Origin", kForeign}});
    if (row.open) {
      expectServed(row, foreign, today_[i]);
    } else {
      expectRefused(row, foreign, 403);
      expectRefused(row, send(row, {{"Cookie", cookie}, {"Origin", "null"}}), 403);
    }
  }
  // A made-up or signed-out session is no credential.
  const Row& devices = kRows[6];
  expectRefused(devices, send(devices, {{"Cookie", "ym_session=" + std::string(43, 'A')}}), 401);
  const Response out = fetch("DELETE", "/session", {{"Cookie", cookie}});
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.header("Set-Cookie"), "ym_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  expectRefused(devices, send(devices, {{"Cookie", cookie}}), 401);
}

TEST_F(OperatorLock, SignInAnswers) {
  EXPECT_EQ(signIn("wrong").status, 401);
  const Response bad = post("/session", "{\"token\":");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "unexpected EOF");
  // Another site's page may not sign in, nor sign out a session.
  const Response foreign = signIn(kToken, {{"Origin", kForeign}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_FALSE(foreign.headers.has("Set-Cookie"));
  const std::string cookie = cookieOf(signIn(kToken));
  EXPECT_EQ(fetch("DELETE", "/session", {{"Cookie", cookie}, {"Origin", kForeign}}).status, 403);
  EXPECT_EQ(get("/devices", {{"Cookie", cookie}}).status, 200);
  // Two sign-ins are two sessions; the second's sign-out leaves the first.
  const std::string second = cookieOf(signIn(kToken));
  EXPECT_NE(second, cookie);
  EXPECT_EQ(fetch("DELETE", "/session", {{"Cookie", second}}).status, 204);
  EXPECT_EQ(get("/devices", {{"Cookie", cookie}}).status, 200);
  EXPECT_EQ(get("/devices", {{"Cookie", second}}).status, 401);
}

TEST_F(OperatorLock, FiveWrongSignInsWithinAMinuteRefuseTheAddress) {
  for (int i = 0; i < 5; ++i) {
    const Response r = signIn("wrong-" + std::to_string(i));
    EXPECT_EQ(r.status, 401) << i;
    EXPECT_EQ(r.body, "unauthorized");
    EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer");
  }
  // Refused now even with the right token, so guessing stops here.
  for (const std::string& token : {std::string("wrong"), kToken}) {
    const Response r = signIn(token);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, "too many sign-in attempts");
    const int retry = std::stoi(r.header("Retry-After"));
    EXPECT_GE(retry, 55);
    EXPECT_LE(retry, 60);
    EXPECT_FALSE(r.headers.has("Set-Cookie"));
  }
  // The token itself still works.
  EXPECT_EQ(get("/devices", {{"Authorization", "Bearer " + kToken}}).status, 200);
}

// Attempts whose bodies come only after every head has been read count as
// they are tried, not as they began.
TEST_F(OperatorLock, HeldBackSignInsAreCountedAsTheyAreTried) {
  std::vector<std::unique_ptr<Http>> attempts;
  for (int i = 0; i < 7; ++i) {
    attempts.push_back(std::make_unique<Http>());
    attempts.back()->sendRaw(
        "POST /session HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nContent-Length: 17\r\n\r\n");
  }
  std::vector<int> statuses;
  for (auto& attempt : attempts) {
    attempt->sendRaw(R"({"token":"wrong"})");
    statuses.push_back(attempt->readResponse().status);
  }
  EXPECT_THAT(statuses, ::testing::ElementsAre(401, 401, 401, 401, 401, 429, 429));
}

TEST_F(OperatorLock, AFeedIsRefusedBeforeTheUpgradeWithoutACredential) {
  const std::string cookie = cookieOf(signIn(kToken));
  for (const char* path : {"/noti", "/discover"}) {
    SCOPED_TRACE(path);
    WebSocket none = WebSocket::connect(path);
    EXPECT_EQ(none.status(), 401);
    EXPECT_EQ(none.answer().body, "unauthorized");
    EXPECT_EQ(none.answer().header("WWW-Authenticate"), "Bearer");
    EXPECT_EQ(WebSocket::connect(path, {{"Authorization", "Bearer nope"}}).status(), 401);
    EXPECT_EQ(WebSocket::connect(path, {{"Cookie", cookie}, {"Origin", kForeign}}).status(), 403);

    WebSocket bearer = WebSocket::connect(path, {{"Authorization", "Bearer " + kToken}});
    EXPECT_TRUE(bearer.upgraded());
    WebSocket browser =
        WebSocket::connect(path, {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:3000"}});
    EXPECT_TRUE(browser.upgraded());
    if (std::string_view(path) == "/noti") {
      // An open feed works as ever: a registration reaches both.
      ASSERT_EQ(post("/controllers", R"({"cname":"f"})").status, 200);
      EXPECT_EQ(bearer.readMessage().data, "{\"Msg\":\"Added Controller\"}\n");
      EXPECT_EQ(browser.readMessage().data, "{\"Msg\":\"Added Controller\"}\n");
    }
  }
}

// ---- Start-up with the token file ----

TEST(OperatorLockStartUp, AShortTokenEndsStartUpWithStatus2) {
  for (const std::string& content :
       {kToken.substr(0, 31), kToken.substr(0, 31) + "\r\n", std::string("\n") + kToken}) {
    Server server(locked());
    writeToken(server, content);
    server.start();
    EXPECT_EQ(server.waitExit(), 2);
    EXPECT_THAT(server.stderrText(), HasSubstr("operator token file 'token': the token is "));
    EXPECT_THAT(server.stderrText(), HasSubstr("at least 32 are needed\n"));
    EXPECT_THAT(server.stderrText(), Not(HasSubstr(kToken.substr(0, 31))));
    // Refused before the store is touched.
    EXPECT_FALSE(fileExists(server.path("dump.db")));
  }
}

TEST(OperatorLockStartUp, AMissingFileEndsStartUpWithStatus2) {
  Server server(ServerOptions{.args = {"--operator-token-file=missing"}});
  server.start();
  EXPECT_EQ(server.waitExit(), 2);
  EXPECT_EQ(server.stderrText(),
            "yardmaster: operator token file 'missing': No such file or directory\n");
  EXPECT_FALSE(fileExists(server.path("dump.db")));
}

TEST(OperatorLockStartUp, AFileOthersMayReadGetsOneWarningAndServes) {
  Server server(locked());
  writeToken(server, kToken + "\n", 0644);
  startExclusively(server);
  const std::string err = server.stderrText();
  EXPECT_THAT(err, ::testing::MatchesRegex(
                       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} warning: operator "
                       "token file 'token' may be read by group or others; make it readable by "
                       "the owner only\n"));
  EXPECT_THAT(err, Not(HasSubstr(kToken)));
  EXPECT_EQ(get("/devices").status, 401);
  EXPECT_EQ(get("/devices", {{"Authorization", "Bearer " + kToken}}).status, 200);
}

TEST(OperatorLockStartUp, AnOwnerOnlyFileStartsSilently) {
  Server server(locked());
  writeToken(server, kToken);
  startExclusively(server);
  EXPECT_EQ(server.stderrText(), "");
  EXPECT_EQ(get("/devices", {{"Authorization", "Bearer " + kToken}}).status, 200);
}

}  // namespace
}  // namespace e2e
