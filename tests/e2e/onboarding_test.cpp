// Device onboarding against the real binary: announcements waiting for the
// approval window, approvals, the lists on the discovery feed, the stored
// devices and services, and "Added Device" on the notification feed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "support/e2e.hpp"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

const std::string kAddedDevice = "{\"Msg\":\"Added Device\"}\n";
const std::string kNotPermitted = "This operation is not permitted";
const std::string kWrongDevice = "Wrong Device ID is Sended";
// The shape of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b,
// all in lower case.
const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
// A fraction must not end in zero, so .12 matches and .120 does not; a whole second has no
// fraction at all.
const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d*[1-9])?(?:Z|[+-]\d\d:\d\d))";

// Approvals and listings carry these headers, while the replies to announcements must not, which
// expectNoCors checks.
void expectCors(const Response& r) {
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, PUT, DELETE");
}

void expectNoCors(const Response& r) {
  EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(r.headers.has("Access-Control-Allow-Methods"));
}

// A waiting device as the discovery feed lists it: never stored, so its
// record header is all zero.
std::string waitingDevice(const std::string& did, const std::string& dname, const std::string& type,
                          const std::string& cid, const std::string& sid,
                          const std::string& sname) {
  // The text is compared byte for byte, so the order of the keys matters. The values are put in
  // without JSON escaping and must not contain quotes or backslashes.
  return "{\"ID\":0,\"CreatedAt\":\"0001-01-01T00:00:00Z\",\"UpdatedAt\":\"0001-01-01T00:00:00Z\","
         "\"DeletedAt\":null,\"did\":\"" +
         did + "\",\"dname\":\"" + dname + "\",\"type\":\"" + type + "\",\"cid\":\"" + cid +
         "\",\"sid\":\"" + sid + "\",\"sname\":\"" + sname + "\"}";
}

// A short timeout turns an approval that is never answered into a failure instead of a long wait.
Response approve(const std::string& did, std::string_view method = "PUT",
                 Duration timeout = kTimeout) {
  return Http(kPort, timeout).request(method, "/devices", {}, R"({"did":")" + did + "\"}");
}

// Each test starts its own server with its own store and registers one controller, because an
// announcement is refused without a known cid. The fresh store is what lets tests expect row
// number 1 and exact row counts.
class Onboarding : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    ASSERT_TRUE(server_.waitReady());
    auto r = post("/controllers", R"({"cname":"yard"})");
    ASSERT_EQ(r.status, 200) << r.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.body, m, std::regex("\"cid\":\"([^\"]*)\"")));
    // Copied out here because the match only points into r.body, which ends with this function.
    cid_ = m[1];
  }

  std::string device(const std::string& dname, const std::string& more = "") const {
    // more is placed right before the closing brace, so it must begin with a comma:
    // device("clash", R"(,"ID":1)") ends in "sname":"svc","ID":1}.
    return R"({"cid":")" + cid_ + R"(","dname":")" + dname + R"(","sname":"svc")" + more + "}";
  }
  // The next list on a feed, as its device identifiers.
  static std::vector<std::string> nextList(WebSocket& feed) {
    // Takes exactly one message off the feed. Each change of the waiting list sends one, so a test
    // that skips a read sees an old list next time.
    return didsOf(feed.readMessage().data);
  }
  // Announces a device and returns its identifier once the feed lists it last.
  std::string announceListed(WebSocket& feed, std::vector<std::future<Announcement>>& pending,
                             const std::string& body) {
    // The feed must have no unread lists at this point, or the identifier returned would come from
    // an earlier one. A new device is appended, so the last entry is the one just announced. The
    // reply stays in pending, as it comes only with an approval or the end of the window.
    pending.push_back(announce(body));
    auto ids = nextList(feed);
    if (ids.empty()) throw Failure("the feed listed no device");
    return ids.back();
  }
  bool waitForStdoutLine(const std::string& pattern) const {
    // The pattern has to fill a whole line. The start is matched as the beginning of the text or a
    // newline, and the final newline keeps a half-written line from matching.
    const std::regex line("(?:^|\n)" + pattern + "\n");
    for (Deadline d(kTimeout); !d.passed(); std::this_thread::sleep_for(10ms)) {
      if (std::regex_search(server_.stdoutText(), line)) return true;
    }
    return false;
  }
  std::string db() const { return server_.path("dump.db"); }

  Server server_;
  std::string cid_;
};

// ---- The window ends without an approval ----

TEST_F(Onboarding, UnapprovedAnnouncementIsRefusedAfterTheWindowAndNothingIsStored) {
  // Connected before the announcement, so that the first list is not missed.
  auto feed = WebSocket::connect("/discover");
  ASSERT_TRUE(feed.upgraded());
  // It has the same shape as a generated identifier, so only the comparison below can tell that it
  // was kept.
  const std::string ownDid = "0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f";
  auto pending = announce(R"({"cid":")" + cid_ + R"(","did":")" + ownDid +
                          R"(","dname":"lamp","type":"light","sid":"s-1","sname":"lights"})");

  auto listed = feed.readMessage();
  auto ids = didsOf(listed.data);
  ASSERT_EQ(ids.size(), 1u) << listed.data;
  const auto did = ids[0];
  // The announcement's own "did" is replaced by a fresh one.
  EXPECT_NE(did, ownDid);
  EXPECT_TRUE(std::regex_match(did, std::regex(kUuid))) << did;
  EXPECT_EQ(listed.data, "[" + waitingDevice(did, "lamp", "light", cid_, "s-1", "lights") + "]\n");

  // Nothing is sent until the window of about three seconds ends, hence the longer timeout.
  auto emptied = feed.readMessage(6s);
  EXPECT_EQ(emptied.data, "[]\n");
  auto a = outcome(pending);
  EXPECT_EQ(a.reply.status, 200);
  EXPECT_EQ(a.reply.body, kNotPermitted);
  expectNoCors(a.reply);
  // The lower bound leaves a little slack for the clock starting at a different moment than the
  // server's window; the upper one catches a reply that comes late.
  EXPECT_GE(a.took, 2900ms);
  EXPECT_LE(a.took, 4s);

  // Too late: refused at once.
  auto late = approve(did, "PUT", 2s);
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.body, kWrongDevice);
  expectCors(late);

  auto devices = get("/devices");
  EXPECT_EQ(devices.status, 200);
  EXPECT_EQ(devices.body, "[]\n");
  expectCors(devices);
  EXPECT_EQ(get("/services").body, "[]\n");
  EXPECT_EQ(sqlQuery(db(), "SELECT count(*) FROM devices;"), "0\n");
  EXPECT_TRUE(feed.expectNoMessage(300ms));
}

// ---- Approval within the window ----

TEST_F(Onboarding, ApprovedDeviceIsStoredWithItsServiceAndBroadcast) {
  auto noti = WebSocket::connect("/noti");
  auto feed = WebSocket::connect("/discover");
  ASSERT_TRUE(noti.upgraded());
  ASSERT_TRUE(feed.upgraded());
  // Member names match the record's keys in any letter case.
  auto pending = announce(R"({"CID":")" + cid_ + R"(","DName":"pump","SName":"water"})");
  auto ids = nextList(feed);
  ASSERT_EQ(ids.size(), 1u);
  const auto did = ids[0];

  auto approver = approve(did);
  EXPECT_EQ(approver.status, 200);
  EXPECT_EQ(approver.body, "");
  expectCors(approver);
  auto a = outcome(pending);
  EXPECT_EQ(a.reply.status, 201);
  EXPECT_EQ(a.reply.body, "");
  expectNoCors(a.reply);
  EXPECT_EQ(noti.readMessage().data, kAddedDevice);
  EXPECT_EQ(feed.readMessage().data, "[]\n");
  EXPECT_TRUE(waitForStdoutLine(R"(msg\[did\]:  )" + did)) << server_.stdoutText();

  auto devices = get("/devices");
  EXPECT_EQ(devices.status, 200);
  expectCors(devices);
  // Row 1 in a fresh store. The members left out of the announcement, type and sid, are stored as
  // empty strings, and did is the one from the feed.
  EXPECT_TRUE(std::regex_match(
      devices.body,
      std::regex(R"(\[\{"ID":1,"CreatedAt":")" + kTime + R"(","UpdatedAt":")" + kTime +
                 R"(","DeletedAt":null,"did":")" + did + R"(","dname":"pump","type":"","cid":")" +
                 cid_ + R"(","sid":"","sname":"water"\}\]\n)")))
      << devices.body;
  // No service was registered by this test: the approval created it from the announcement's sname,
  // with one device counted.
  auto services = get("/services");
  EXPECT_TRUE(std::regex_match(
      services.body,
      std::regex(R"(\[\{"ID":1,"CreatedAt":")" + kTime + R"(","UpdatedAt":")" + kTime +
                 R"(","DeletedAt":null,"sname":"water","sid":"","ndevs":1,"Addr":""\}\]\n)")))
      << services.body;

  // An approval is single-use.
  auto again = approve(did, "PUT", 2s);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, kWrongDevice);
  expectCors(again);
  EXPECT_TRUE(noti.expectNoMessage(300ms));
  // The 300ms wait on the other feed has already given a stray list time to arrive, so no further
  // wait is needed.
  EXPECT_TRUE(feed.expectNoMessage(0ms));
}

// Two operators approve the same device at once: one approval is taken,
// and the other is refused, not left waiting for a hand-over that no
// announcement will take. Repeated, as the two meet in either order.
TEST_F(Onboarding, TwoApprovalsAtOnceAreBothAnswered) {
  auto feed = WebSocket::connect("/discover");
  ASSERT_TRUE(feed.upgraded());
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    std::vector<std::future<Announcement>> pending;
    const std::string did = announceListed(feed, pending, device("twice" + std::to_string(i)));
    // Both threads block on this shared future and are released together, which brings the two
    // approvals as close as possible.
    std::promise<void> go;
    const std::shared_future<void> start = go.get_future().share();
    auto approver = [&] {
      start.wait();
      // An approval left waiting runs into this timeout and does not hang the test.
      return approve(did, "PUT", 3s);
    };
    auto first = std::async(std::launch::async, approver);
    auto second = std::async(std::launch::async, approver);
    go.set_value();
    const Response a = first.get();
    const Response b = second.get();
    // Either thread may win. The multiset sorts the pairs by status, so the 200 always comes
    // before the 400 in the comparison.
    const std::multiset<std::pair<int, std::string>> answers{{a.status, a.body},
                                                             {b.status, b.body}};
    EXPECT_THAT(answers, ElementsAre(std::pair(200, std::string()), std::pair(400, kWrongDevice)));
    EXPECT_EQ(outcome(pending.back()).reply.status, 201);
    // Reads the list that the withdrawal sent, so that the next round's announceListed gets its
    // own list.
    EXPECT_THAT(nextList(feed), ::testing::IsEmpty());
  }
  // Ten rounds with one accepted approval each: a device stored twice would show here.
  EXPECT_EQ(sqlQuery(db(), "SELECT count(*) FROM devices"), "10\n");
}

// A, B and C waiting, B and C announced with the same body: withdrawing A
// moves C into its place. Two feeds see the same lists.
TEST_F(Onboarding, WithdrawalMovesTheLastDeviceIntoTheFreedPlace) {
  auto one = WebSocket::connect("/discover");
  auto two = WebSocket::connect("/discover");
  ASSERT_TRUE(one.upgraded());
  ASSERT_TRUE(two.upgraded());
  std::vector<std::future<Announcement>> pending;
  const auto a = announceListed(one, pending, device("a"));
  const auto b = announceListed(one, pending, device("twin"));
  const auto c = announceListed(one, pending, device("twin"));
  EXPECT_NE(b, c);

  // Reading one list after each approval holds the next approval back until the withdrawal has
  // been listed. That fixes the order of the lists which the second feed is checked against below.
  for (const auto& did : {a, b, c}) {
    SCOPED_TRACE(did);
    auto r = approve(did);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    nextList(one);
  }
  for (auto& p : pending) EXPECT_EQ(outcome(p).reply.status, 201);

  // Both feeds, from the start: the filings, then each withdrawal.
  const std::vector<std::vector<std::string>> expected = {{a}, {a, b}, {a, b, c}, {c, b}, {c}, {}};
  std::vector<std::string> seenByTwo;
  // Withdrawing a from {a, b, c} puts the last entry, c, in its place: {c, b}. Then b is itself
  // last and is simply dropped, leaving {c}, and finally the empty list.
  for (const auto& list : expected) {
    auto m = two.readMessage();
    EXPECT_THAT(didsOf(m.data), ElementsAreArray(list)) << m.data;
    seenByTwo.push_back(m.data);
  }
  EXPECT_EQ(seenByTwo.back(), "[]\n");
  EXPECT_TRUE(two.expectNoMessage(300ms));
  EXPECT_TRUE(one.expectNoMessage(0ms));
  // The twins were announced with identical bodies, so two distinct identifiers show that each
  // announcement got its own.
  EXPECT_EQ(sqlQuery(db(), "SELECT count(DISTINCT did) FROM devices WHERE dname = 'twin';"), "2\n");
}

// ---- Approvals that are refused ----

TEST_F(Onboarding, ApprovalOfADeviceThatIsNotWaitingIsRefused) {
  auto feed = WebSocket::connect("/discover");
  ASSERT_TRUE(feed.upgraded());
  std::vector<std::future<Announcement>> pending;
  const auto did = announceListed(feed, pending, device("waiting"));
  std::string upper = did;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

  struct Case {
    const char* name;
    std::string body;
  };
  // The identifier is compared exactly, without folding case or trimming. The key must be exactly
  // "did" as well, unlike in an announcement, where member names match in any letter case.
  const std::vector<Case> cases = {
      {"Unknown", R"({"did":"00000000-0000-4000-8000-000000000000"})"},
      {"OtherLetterCase", R"({"did":")" + upper + "\"}"},
      {"TrailingSpace", R"({"did":")" + did + " \"}"},
      {"Empty", R"({"did":""})"},
      {"KeyInOtherLetterCase", R"({"DID":")" + did + "\"}"},
      {"NoMember", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Http(kPort, 2s).request("PUT", "/devices", {}, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kWrongDevice);
    expectCors(r);
  }
  // None of them changed anything: the device is still waiting.
  EXPECT_EQ(approve(did).status, 200);
  EXPECT_EQ(outcome(pending[0]).reply.status, 201);
  EXPECT_EQ(feed.readMessage().data, "[]\n");
}

TEST_F(Onboarding, ApprovalBodiesThatDoNotDecodeAnswerTheReadersText) {
  auto feed = WebSocket::connect("/discover");
  ASSERT_TRUE(feed.upgraded());
  std::vector<std::future<Announcement>> pending;
  const auto did = announceListed(feed, pending, device("waiting"));

  struct Case {
    const char* name;
    const char* method;
    std::string body;
    std::string text;
  };
  // An empty body reads as EOF, while one that breaks off before the closing brace reads as
  // unexpected EOF. The number case puts a valid did first, so it also shows that a body with one
  // bad member approves nothing.
  const std::vector<Case> cases = {
      {"EmptyPut", "PUT", "", "EOF"},
      {"EmptyOptions", "OPTIONS", "", "EOF"},
      {"NumberMember", "PUT", R"({"did":")" + did + R"(","n":1})",
       "json: cannot unmarshal number into value of type string"},
      {"NotAnObject", "PUT", R"("text")",
       "json: cannot unmarshal string into value of type string map"},
      {"CutShort", "PUT", R"({"did":")" + did + "\"", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Http(kPort, 2s).request(c.method, "/devices", {}, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.text);
    expectCors(r);
  }
  // The pattern stops after the two spaces, so it matches only the line printed for an empty did.
  EXPECT_TRUE(waitForStdoutLine(R"(msg\[did\]:  )")) << server_.stdoutText();
  // Reading went on after the number, so its "did" was printed too.
  EXPECT_TRUE(waitForStdoutLine(R"(msg\[did\]:  )" + did)) << server_.stdoutText();

  // The device was not approved by any of them; OPTIONS approves like PUT.
  auto r = approve(did, "OPTIONS");
  EXPECT_EQ(r.status, 200);
  expectCors(r);
  EXPECT_EQ(outcome(pending[0]).reply.status, 201);
  EXPECT_EQ(feed.readMessage().data, "[]\n");
}

// Approvals sent around the end of the window: each announcement takes
// exactly one of the two outcomes, and the approver's answer agrees with it.
TEST_F(Onboarding, ApprovalRacingTheWindowEndGivesOneOutcome) {
  auto noti = WebSocket::connect("/noti");
  auto feed = WebSocket::connect("/discover");
  ASSERT_TRUE(noti.upgraded());
  ASSERT_TRUE(feed.upgraded());
  // Delays counted from when this client first saw the device listed, placed around the window's
  // end at about 3000ms. No offset is tied to an outcome, since scheduling decides the close ones.
  const std::vector<Duration> offsets = {2980ms, 2990ms, 2994ms, 2997ms, 2999ms, 3001ms, 3005ms};
  std::vector<std::future<Announcement>> pending;
  // All are announced at once, so the order on the feed is not known; the names tie each
  // identifier to its entry in pending.
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    pending.push_back(announce(device("race" + std::to_string(i))));
  }
  // When each device was first listed, by its name.
  std::map<std::string, std::pair<std::string, Clock::time_point>> listed;
  static const std::regex entry("\"did\":\"([^\"]*)\",\"dname\":\"([^\"]*)\"");
  for (Deadline d(kTimeout); listed.size() < offsets.size() && !d.passed();) {
    auto data = feed.readMessage().data;
    // Taken right after the read, so that parsing the list does not shift the start of the
    // offsets.
    auto now = Clock::now();
    for (std::sregex_iterator it(data.begin(), data.end(), entry), end; it != end; ++it) {
      // emplace leaves an existing entry alone, so a device that appears again in later lists
      // keeps the time of its first listing.
      listed.emplace((*it)[2].str(), std::make_pair((*it)[1].str(), now));
    }
  }
  ASSERT_EQ(listed.size(), offsets.size());

  std::vector<std::future<Response>> approvers;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const auto& [did, at] = listed.at("race" + std::to_string(i));
    // The identifier and the time are copied into the task, which runs on after this round of the
    // loop has ended.
    approvers.push_back(std::async(std::launch::async, [did = did, at = at, offset = offsets[i]] {
      std::this_thread::sleep_until(at + offset);
      return approve(did, "PUT", 3s);
    }));
  }
  std::set<std::string> approved;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    SCOPED_TRACE("offset " + std::to_string(offsets[i].count()) + "ms");
    ASSERT_EQ(approvers[i].wait_for(10s), std::future_status::ready);
    auto approver = approvers[i].get();
    auto a = outcome(pending[i]);
    // A 200 to the approver must go with a 201 to the announcer, and a 400 with the refusal. Any
    // other pairing means that the two sides saw different outcomes.
    if (approver.status == 200) {
      EXPECT_EQ(approver.body, "");
      EXPECT_EQ(a.reply.status, 201);
      EXPECT_EQ(a.reply.body, "");
      approved.insert(listed.at("race" + std::to_string(i)).first);
    } else {
      EXPECT_EQ(approver.status, 400);
      EXPECT_EQ(approver.body, kWrongDevice);
      EXPECT_EQ(a.reply.status, 200);
      EXPECT_EQ(a.reply.body, kNotPermitted);
    }
  }
  // Stored and broadcast exactly for the approved ones.
  EXPECT_THAT(didsOf(get("/devices").body), UnorderedElementsAreArray(approved));
  // One message for each approved device, then silence: a broadcast for a refused one would be the
  // extra message.
  for (std::size_t i = 0; i < approved.size(); ++i)
    EXPECT_EQ(noti.readMessage().data, kAddedDevice);
  EXPECT_TRUE(noti.expectNoMessage(300ms));
}

// ---- Announcements that are refused ----

TEST_F(Onboarding, RefusedAnnouncementsFileNothing) {
  auto feed = WebSocket::connect("/discover");
  ASSERT_TRUE(feed.upgraded());
  std::string upper = cid_;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
  };
  // A body that decodes but names no known controller gets a text; one that does not decode gets a
  // 400 with an empty body.
  const std::vector<Case> cases = {
      {"NoCid", R"({"dname":"x"})", "Wrong Controller ID"},
      {"UnknownCid", R"({"cid":"00000000-0000-4000-8000-000000000000","dname":"x"})",
       "Wrong Controller ID"},
      {"CidInOtherLetterCase", R"({"cid":")" + upper + R"(","dname":"x"})", "Wrong Controller ID"},
      {"EmptyBody", "", ""},
      {"CidIsANumber", R"({"cid":5})", ""},
      {"NotAnObject", "[]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The timeout is shorter than the approval window, so an announcement wrongly taken in would
    // fail here instead of waiting to be refused.
    auto r = Http(kPort, 2s).request("POST", "/devices", {}, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.answer);
    expectNoCors(r);
  }
  EXPECT_TRUE(waitForStdoutLine("record not found")) << server_.stdoutText();
  // No feed was woken: the first list is the next good announcement's.
  std::vector<std::future<Announcement>> pending;
  pending.push_back(announce(device("good")));
  auto m = feed.readMessage();
  auto ids = didsOf(m.data);
  // Exactly one entry shows that none of the refused bodies was filed.
  ASSERT_EQ(ids.size(), 1u) << m.data;
  EXPECT_EQ(approve(ids[0]).status, 200);
  EXPECT_EQ(outcome(pending[0]).reply.status, 201);
}

// ---- Store failures ----

TEST_F(Onboarding, ApprovedDeviceWhoseInsertFailsIsAnswered400AndNotBroadcast) {
  auto noti = WebSocket::connect("/noti");
  auto feed = WebSocket::connect("/discover");
  ASSERT_TRUE(noti.upgraded());
  ASSERT_TRUE(feed.upgraded());
  std::vector<std::future<Announcement>> pending;
  const auto first = announceListed(feed, pending, device("first"));
  ASSERT_EQ(approve(first).status, 200);
  ASSERT_EQ(outcome(pending[0]).reply.status, 201);
  EXPECT_EQ(noti.readMessage().data, kAddedDevice);
  EXPECT_EQ(feed.readMessage().data, "[]\n");

  // Its body asks for the row number that the first device has.
  const auto clash = announceListed(feed, pending, device("clash", R"(,"ID":1)"));
  // The approver still gets 200, because that answer says only that the approval was taken. The
  // failed insert is reported to the announcer, and the device leaves the waiting list all the
  // same.
  auto approver = approve(clash);
  EXPECT_EQ(approver.status, 200);
  auto a = outcome(pending[1]);
  EXPECT_EQ(a.reply.status, 400);
  EXPECT_EQ(a.reply.body, "UNIQUE constraint failed: devices.id");
  expectNoCors(a.reply);
  EXPECT_EQ(feed.readMessage().data, "[]\n");
  EXPECT_TRUE(noti.expectNoMessage(300ms));
  // Only the first device is stored; the clash neither replaced it nor added a row.
  EXPECT_THAT(didsOf(get("/devices").body), ElementsAre(first));
}

TEST_F(Onboarding, DeviceListingAnswers400WithAnEmptyBodyWhenTheStoreFails) {
  sqlQuery(db(), "DROP TABLE devices;");
  auto r = get("/devices");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "");
  expectCors(r);
}

// ---- A discovery client that goes away ----

TEST_F(Onboarding, ClosedDiscoveryClientIsDroppedAndOthersKeepReceiving) {
  auto gone = WebSocket::connect("/discover");
  auto staying = WebSocket::connect("/discover");
  ASSERT_TRUE(gone.upgraded());
  ASSERT_TRUE(staying.upgraded());
  // Marks the end of what is already on standard error, so that an earlier line cannot pass for
  // the one about the closed client.
  const auto errBefore = server_.stderrText().size();
  gone.close();
  static const std::regex logLine(R"((?:^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S.*\n)");

  // Each cycle writes two lists to every feed; the system may accept a
  // write or two for a peer that has gone.
  bool logged = false;
  // The loop stops once the failed write is logged. Every round must also succeed for the client
  // that stays, so a dead peer may not hold up or break its lists.
  for (int cycle = 0; cycle < 6 && !logged; ++cycle) {
    std::vector<std::future<Announcement>> pending;
    const auto did = announceListed(staying, pending, device("d" + std::to_string(cycle)));
    ASSERT_EQ(approve(did).status, 200);
    ASSERT_EQ(outcome(pending[0]).reply.status, 201);
    EXPECT_EQ(staying.readMessage().data, "[]\n");
    for (Deadline d(500ms); !logged && !d.passed(); std::this_thread::sleep_for(10ms)) {
      logged = std::regex_search(server_.stderrText().substr(errBefore), logLine);
    }
  }
  EXPECT_TRUE(logged) << server_.stderrText();
  std::vector<std::future<Announcement>> pending;
  // By now the closed client's failure has been logged, and the remaining feed must still get both
  // lists of a full cycle.
  const auto last = announceListed(staying, pending, device("after"));
  ASSERT_EQ(approve(last).status, 200);
  EXPECT_EQ(outcome(pending[0]).reply.status, 201);
  EXPECT_EQ(staying.readMessage().data, "[]\n");
}

}  // namespace
}  // namespace e2e
