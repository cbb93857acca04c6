// The device lifecycle beyond approval against the real binary: an operator
// rejects a waiting device, removes a stored device or controller; the
// removed rows stay in the file with their deletion time set.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "support/e2e.hpp"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Response bodies are compared whole, so the newline that ends kNotFound, and its absence from the
// other three, are part of what the tests check.
const std::string kNotPermitted = "This operation is not permitted";
const std::string kWrongDevice = "Wrong Device ID is Sended";
const std::string kBadDecision = R"(decision must be "approve" or "reject")";
const std::string kNotFound = "404 page not found\n";
// POSIX classes: gMock's MatchesRegex knows no \d.
const std::string kStoredTime =
    "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])?[+-][0-9]{2}:[0-9]{2}";

// Both values are matched exactly, so even a reordering of the method list fails here.
void expectCors(const Response& r) {
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, PUT, DELETE");
}

// Returns the first capture group, so the pattern needs one in parentheses. A text that does not
// match throws and ends the test, since an empty identifier would only make later steps fail
// obscurely. std::regex uses ECMAScript syntax, so \d works here, unlike in kStoredTime.
std::string firstMatch(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern)))
    throw Failure("no " + pattern + " in " + text);
  return m[1];
}

// Each call uses a connection of its own, since an announcement may still be held open on another
// one. A body that has only a did counts as an approval.
Response decide(const std::string& body) {
  return Http(kPort, 2s).request("PUT", "/devices", {}, body);
}

Response remove(const std::string& target) { return fetch("DELETE", target); }

// Each test gets a fresh server with one controller registered and a /discover feed open. The feed
// is an ordered stream shared by the helpers: whoever causes a message has to read it, or the next
// reader gets the stale one.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    ASSERT_TRUE(server_.waitReady());
    // Registered before a test opens /noti, so the broadcast for this controller is not among the
    // messages the tests read there.
    cid_ = registerController("yard");
    feed_ = std::make_unique<WebSocket>(WebSocket::connect("/discover"));
    ASSERT_TRUE(feed_->upgraded());
  }

  // The name is put into the JSON unescaped, so it must hold no quote or backslash. Tests also
  // call this late, to cause a known broadcast that marks the end of what came before it.
  static std::string registerController(const std::string& name) {
    auto r = post("/controllers", R"({"cname":")" + name + "\"}");
    if (r.status != 200) throw Failure("registration: " + r.body);
    return firstMatch(r.body, "\"cid\":\"([^\"]*)\"");
  }

  std::string device(const std::string& dname, const std::string& sname = "svc") const {
    return R"({"cid":")" + cid_ + R"(","dname":")" + dname + R"(","sname":")" + sname + "\"}";
  }

  // Announces a device and returns its identifier once the feed lists it.
  std::string announceListed(std::future<Announcement>& pending, const std::string& body) {
    // The reply to an announcement comes only with a decision or the end of its window, so the
    // future goes to the caller while the identifier is taken from the feed.
    pending = announce(body);
    auto ids = didsOf(feed_->readMessage().data);
    if (ids.empty()) throw Failure("the feed listed no device");
    // Picking the last identifier relies on one device waiting at a time, which holds in these
    // tests.
    return ids.back();
  }

  // A device announced, approved and stored; its identifier.
  std::string stored(const std::string& dname, const std::string& sname = "svc") {
    std::future<Announcement> pending;
    const std::string did = announceListed(pending, device(dname, sname));
    if (decide(R"({"did":")" + did + "\"}").status != 200) throw Failure("approval refused");
    // Waiting for the 201 means the device is in the listings before the caller goes on.
    if (outcome(pending).reply.status != 201) throw Failure("device not stored");
    // Left unread, this empty list would be what the next announceListed reads, and it would throw
    // although its device was announced.
    feed_->readMessage();  // its withdrawal
    return did;
  }

  // The pattern needs sname, sid and ndevs side by side in that order. For "lights" with "ndevs":2
  // the group holds "2" and the result is 2. A service that is not listed throws.
  std::int64_t ndevsOf(const std::string& sname) {
    auto body = get("/services").body;
    return std::stoll(
        firstMatch(body, "\"sname\":\"" + sname + R"(","sid":"[^"]*","ndevs":(\d+))"));
  }

  // Queries the database file directly, which shows removed rows that the listings leave out. Each
  // result row ends in a newline, hence expectations such as "0\n".
  std::string sql(const std::string& statement) {
    return sqlQuery(server_.path("dump.db"), statement);
  }

  // Members are destroyed in reverse order, so the feed closes before the server it is connected
  // to goes away.
  Server server_;
  std::string cid_;
  std::unique_ptr<WebSocket> feed_;
};

// ---- Reject ----

TEST_F(Lifecycle, RejectEndsTheAnnouncementAtOnceAndStoresNothing) {
  auto noti = WebSocket::connect("/noti");
  ASSERT_TRUE(noti.upgraded());
  std::future<Announcement> pending;
  const std::string did = announceListed(pending, device("lamp"));

  auto r = decide(R"({"did":")" + did + R"(","decision":"reject"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  expectCors(r);
  auto a = outcome(pending);
  EXPECT_EQ(a.reply.status, 200);
  EXPECT_EQ(a.reply.body, kNotPermitted);
  // Well inside the 3 s window, which alone would end it.
  EXPECT_LT(a.took, 2500ms);
  EXPECT_EQ(feed_->readMessage().data, "[]\n");

  // Decided: a later approval or rejection finds nothing waiting.
  for (const std::string& body :
       {R"({"did":")" + did + "\"}", R"({"did":")" + did + R"(","decision":"reject"})"}) {
    auto late = decide(body);
    EXPECT_EQ(late.status, 400);
    EXPECT_EQ(late.body, kWrongDevice);
    expectCors(late);
  }
  EXPECT_EQ(get("/devices").body, "[]\n");
  EXPECT_EQ(get("/services").body, "[]\n");
  // Counts rows with a deletion time too, so a device stored and then marked as removed would also
  // fail here.
  EXPECT_EQ(sql("SELECT count(*) FROM devices;"), "0\n");
  // Nothing was broadcast: the next message is the next registration's.
  registerController("other");
  EXPECT_EQ(noti.readMessage().data, "{\"Msg\":\"Added Controller\"}\n");
}

TEST_F(Lifecycle, BadDecisionIsRefusedAndTheDeviceStillWaits) {
  // All the refusals below have to fit into this one announcement's 3 s window, or the final
  // approval would find nothing waiting.
  std::future<Announcement> pending;
  const std::string did = announceListed(pending, device("lamp"));
  struct Case {
    // Inserted as it stands, quotes included, so that a case can also send a value that is not a
    // string.
    std::string decision;  // a JSON value
    std::string text;
  };
  // An empty string is refused although leaving the field out approves; letter case and a trailing
  // space count as well.
  const std::vector<Case> cases = {
      {R"("no")", kBadDecision},
      {R"("")", kBadDecision},
      {R"("Reject")", kBadDecision},
      {R"("approve ")", kBadDecision},
      {"false", "json: cannot unmarshal bool into value of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decision);
    auto r = decide(R"({"did":")" + did + R"(","decision":)" + c.decision + "}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.text);
    expectCors(r);
  }
  // A bad decision about a device that is not waiting names the decision.
  EXPECT_EQ(decide(R"({"did":"nobody","decision":"maybe"})").body, kBadDecision);

  // Still waiting: an explicit approval stores it.
  auto r = decide(R"({"did":")" + did + R"(","decision":"approve"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(outcome(pending).reply.status, 201);
  EXPECT_THAT(didsOf(get("/devices").body), ElementsAre(did));
}

// ---- Removal of a device ----

TEST_F(Lifecycle, RemovedDeviceLeavesTheListAndItsServiceCount) {
  // Both devices share one service, so the removal must lower its count from 2 to 1 and leave the
  // service listed.
  const std::string gone = stored("lamp", "lights");
  const std::string kept = stored("bulb", "lights");
  ASSERT_EQ(ndevsOf("lights"), 2);
  // Opened once both devices are stored, so the first message read here comes from the removal.
  auto noti = WebSocket::connect("/noti");
  ASSERT_TRUE(noti.upgraded());

  auto r = remove("/devices/" + gone);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  expectCors(r);
  EXPECT_EQ(noti.readMessage().data, "{\"Msg\":\"Deleted Device\"}\n");
  EXPECT_THAT(didsOf(get("/devices").body), ElementsAre(kept));
  EXPECT_EQ(ndevsOf("lights"), 1);

  // A row that already has its deletion time is answered like an identifier that was never stored.
  auto again = remove("/devices/" + gone);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "");
  expectCors(again);
  auto unknown = remove("/devices/00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");
  // Broadcast once: the next message is the next registration's.
  registerController("other");
  EXPECT_EQ(noti.readMessage().data, "{\"Msg\":\"Added Controller\"}\n");

  // The row stays, with its deletion time; the other stays live.
  EXPECT_THAT(sql("SELECT deleted_at FROM devices WHERE did = '" + gone + "';"),
              MatchesRegex(kStoredTime + "\n"));
  EXPECT_EQ(sql("SELECT count(*) FROM devices WHERE did = '" + kept + "' AND deleted_at IS NULL;"),
            "1\n");
  // The log line may arrive after the response, so the test waits for it before looking for the
  // status in the output.
  EXPECT_TRUE(
      server_.waitForOutput("DELETE /devices/" + gone + "\n", kTimeout, Server::Output::Stdout));
  EXPECT_THAT(server_.stdoutText(), HasSubstr("| 204 |"));
}

TEST_F(Lifecycle, AWaitingDeviceIsNotRemovedButRejected) {
  std::future<Announcement> pending;
  const std::string did = announceListed(pending, device("lamp"));
  EXPECT_EQ(remove("/devices/" + did).status, 404);
  // Success here shows that the refused DELETE left the device waiting.
  EXPECT_EQ(decide(R"({"did":")" + did + R"(","decision":"reject"})").status, 200);
  EXPECT_EQ(outcome(pending).reply.body, kNotPermitted);
}

// ---- Removal of a controller ----

TEST_F(Lifecycle, RemovedControllerCannotAnnounceAndItsDevicesStay) {
  const std::string did = stored("lamp");
  auto noti = WebSocket::connect("/noti");
  ASSERT_TRUE(noti.upgraded());

  auto r = remove("/controllers/" + cid_);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  expectCors(r);
  EXPECT_EQ(noti.readMessage().data, "{\"Msg\":\"Deleted Controller\"}\n");
  EXPECT_EQ(get("/controllers").body, "[]\n");

  // Sent directly and not through announceListed, because a refused announcement puts nothing on
  // the feed to read.
  auto announcement = Http(kPort, 2s).request("POST", "/devices", {}, device("late"));
  EXPECT_EQ(announcement.status, 400);
  EXPECT_EQ(announcement.body, "Wrong Controller ID");
  EXPECT_THAT(didsOf(get("/devices").body), ElementsAre(did));

  auto again = remove("/controllers/" + cid_);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "");
  expectCors(again);
  registerController("other");
  EXPECT_EQ(noti.readMessage().data, "{\"Msg\":\"Added Controller\"}\n");
  EXPECT_THAT(sql("SELECT deleted_at FROM controllers WHERE cid = '" + cid_ + "';"),
              MatchesRegex(kStoredTime + "\n"));
}

// ---- Routing of the new paths ----

struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string body;
  // Whether Access-Control-Allow-Methods is present at all; its value is not compared.
  bool cors;
};

// The targets carry the identifier of a live controller, so a request routed to removal by mistake
// would really delete it and fail the last check. The lower-case "delete" shows that method names
// are case-sensitive.
TEST_F(Lifecycle, TheNewPathsAnswerOnlyThemselves) {
  const std::vector<RouteCase> cases = {
      {"DELETE", "/devices", 405, "", false},
      {"DELETE", "/controllers", 405, "", false},
      {"OPTIONS", "/devices/" + cid_, 204, "", true},
      {"OPTIONS", "/controllers/" + cid_, 204, "", true},
      {"GET", "/devices/" + cid_, 405, "", false},
      {"PUT", "/controllers/" + cid_, 405, "", false},
      {"delete", "/controllers/" + cid_, 405, "", false},
      {"DELETE", "/devices/", 404, kNotFound, false},
      {"GET", "/controllers/", 404, kNotFound, false},
      {"DELETE", "/controllers/" + cid_ + "/x", 404, kNotFound, false},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = fetch(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.has("Access-Control-Allow-Methods"), c.cors);
    EXPECT_FALSE(r.headers.has("Allow"));
  }
  // None of them removed the controller.
  EXPECT_THAT(get("/controllers").body, HasSubstr(cid_));
}

}  // namespace
}  // namespace e2e
