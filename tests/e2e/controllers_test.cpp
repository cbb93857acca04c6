// Registration and listing of controllers against the real binary: the
// stored record in the reply, the store's rows, what standard output shows,
// the broadcast on /noti, and the error replies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/e2e.hpp"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Registers and lists controllers on a server started anew for each test, and follows one
// registration through the reply, the store's rows, standard output and the /noti feed.
// `parseStored` takes a reply apart by a strict pattern, and the fields it returns build the
// expected rows and printed lines, so the places are checked against each other. Feeds are opened
// before the request whose broadcast they are to hear. Expected IDs count from 1 because no test
// sees another's rows.
const std::string kAddedController = "{\"Msg\":\"Added Controller\"}\n";
// The random (version 4) form: the third group starts with 4, the fourth with 8, 9, a or b, in
// lower case only. It has no capturing group, which the group numbers in `parseStored` rely on.
const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
// RFC 3339 with the fraction's trailing zeros removed, Z or an offset.
const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d))";

void expectCors(const Response& r) {
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, PUT, DELETE");
}

// The fields of one reply as text, exactly as they stood in the JSON, so they can be pasted into
// expected rows without conversion.
struct Stored {
  std::string id, createdAt, updatedAt, cid, cname, key;
};

// The reply of a registration, the JSON form of one live controller and a
// line break; throws Failure when it has another shape.
Stored parseStored(const std::string& body) {
  // Matches live controllers only (`"DeletedAt":null`) and names without a quote in them. Field
  // order and the closing line break count as well, since the whole body has to match.
  static const std::regex form("\\{\"ID\":([1-9][0-9]*),\"CreatedAt\":\"(" + kTime +
                               ")\",\"UpdatedAt\":\"(" + kTime +
                               ")\",\"DeletedAt\":null,\"cid\":\"(" + kUuid +
                               ")\",\"cname\":\"([^\"]*)\",\"key\":\"(" + kUuid + ")\"\\}\n");
  std::smatch m;
  if (!std::regex_match(body, m, form)) throw Failure("not a stored controller: " + body);
  // Each `kTime` brings two groups of its own, the fraction and the zone. So 1 is the ID, 2 the
  // creation time (with 3 and 4), 5 the update time (with 6 and 7), then 8 cid, 9 cname, 10 key. A
  // group added to `kTime` shifts all that follow.
  return {m[1], m[2], m[5], m[8], m[9], m[10]};
}

class Controllers : public ::testing::Test {
 protected:
  // When the fatal check fails here, GoogleTest skips the test's body.
  void SetUp() override {
    server_.start();
    ASSERT_TRUE(server_.waitReady());
  }

  std::string db() const { return server_.path("dump.db"); }
  std::vector<std::string> rows() const {
    // One text per row, columns joined by bars, as in "1|<cid>|alpha|<cid>|1"; the last column is
    // 1 while no deletion time is set.
    return sqlRows(db(), "SELECT id, cid, cname, key, deleted_at IS NULL FROM controllers;");
  }
  // Waits for a line of standard output that matches the pattern whole.
  bool waitForLine(const std::string& pattern, Duration timeout = kTimeout) const {
    // The group in front is non-capturing so that `\1` in a caller's pattern still means the
    // caller's own first group, as the record's repeated time needs.
    const std::regex line("(?:^|\n)" + pattern + "\n");
    for (Deadline d(timeout); !d.passed(); std::this_thread::sleep_for(10ms)) {
      if (std::regex_search(server_.stdoutText(), line)) return true;
    }
    // One more look, for output that came during the last sleep.
    return std::regex_search(server_.stdoutText(), line);
  }

  Server server_;
};

TEST_F(Controllers, NameOnlyRegistersWithAFreshIdentifierAndIsBroadcast) {
  // Both are open before the registration, since a feed hears nothing of earlier ones.
  auto a = WebSocket::connect("/noti");
  auto b = WebSocket::connect("/noti");
  ASSERT_TRUE(a.upgraded());
  ASSERT_TRUE(b.upgraded());

  auto r = post("/controllers", R"({"cname":"alpha"})");
  ASSERT_EQ(r.status, 200) << r.body;
  expectCors(r);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  auto s = parseStored(r.body);
  EXPECT_EQ(s.id, "1");
  EXPECT_EQ(s.cname, "alpha");
  EXPECT_EQ(s.key, s.cid);
  EXPECT_EQ(s.createdAt, s.updatedAt);
  EXPECT_THAT(rows(), ElementsAre("1|" + s.cid + "|alpha|" + s.cid + "|1"));

  for (auto* ws : {&a, &b}) EXPECT_EQ(ws->readMessage().data, kAddedController);
  // Only the first check needs to wait; by the time it ends, the same 300 ms have passed for `b`.
  EXPECT_TRUE(a.expectNoMessage(300ms));
  EXPECT_TRUE(b.expectNoMessage(0ms));

  // The stored record's print form: header group, then cid, cname, key.
  EXPECT_TRUE(
      waitForLine(R"(&\{\{1 (\S+ \S+ \S+ \S+) \1 \{0001-01-01 00:00:00 \+0000 UTC false\}\} )" +
                  s.cid + " alpha " + s.cid + R"(\})"))
      << server_.stdoutText();
}

TEST_F(Controllers, IdentifiersInTheBodyAreReplaced) {
  // Well formed as a version 4 identifier, so a replacement cannot be put down to bad syntax.
  const std::string mine = "0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f";
  auto r = post("/controllers", R"({"cid":")" + mine + R"(","key":"my own key","cname":"beta"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto s = parseStored(r.body);
  EXPECT_NE(s.cid, mine);
  EXPECT_EQ(s.key, s.cid);
  EXPECT_EQ(s.cname, "beta");
  EXPECT_THAT(rows(), ElementsAre("1|" + s.cid + "|beta|" + s.cid + "|1"));
}

TEST_F(Controllers, NullBodyRegistersAnEmptyName) {
  auto r = post("/controllers", "null");
  ASSERT_EQ(r.status, 200) << r.body;
  expectCors(r);
  auto s = parseStored(r.body);
  EXPECT_EQ(s.cname, "");
  // The empty name leaves two bars side by side: "1|<cid>||<cid>|1".
  EXPECT_THAT(rows(), ElementsAre("1|" + s.cid + "||" + s.cid + "|1"));
}

struct RefusedCase {
  const char* name;
  std::string body;
  std::string text;
};

// Refused registrations store nothing, print no record and broadcast nothing:
// the only message that follows them is the one of a good registration.
TEST_F(Controllers, RefusedRegistrationsAnswer400WithTheReadersText) {
  // Input without any value, white space included, reads as "EOF", while a value that breaks off
  // reads as "unexpected EOF". The texts are whole bodies, with no line break at the end.
  const std::vector<RefusedCase> cases = {
      {"EmptyBody", "", "EOF"},
      {"OnlyWhiteSpace", " \r\n\t", "EOF"},
      {"NameIsANumber", R"({"cname":5})",
       "json: cannot unmarshal number into field Controller.cname of type string"},
      {"BodyIsAnArray", R"([{"cname":"x"}])",
       "json: cannot unmarshal array into value of type Controller"},
      {"CutShort", R"({"cname":"x")", "unexpected EOF"},
      {"SyntaxError", R"({"cname" "x"})", "invalid character '\"' after object key"},
  };
  auto feed = WebSocket::connect("/noti");
  ASSERT_TRUE(feed.upgraded());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/controllers", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.text);
    expectCors(r);
  }
  EXPECT_THAT(rows(), IsEmpty());
  // "&{" is how a printed record begins, so its absence means that none was printed.
  EXPECT_EQ(server_.stdoutText().find("&{"), std::string::npos);

  ASSERT_EQ(post("/controllers", R"({"cname":"good"})").status, 200);
  EXPECT_EQ(feed.readMessage().data, kAddedController);
  // A broadcast made by a refused request would carry the same text as the good one; it would show
  // only as this extra message.
  EXPECT_TRUE(feed.expectNoMessage(300ms));
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(Controllers, EmptyListIsAnEmptyArrayAndPrintsTwoBrackets) {
  auto r = get("/controllers");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]\n");
  expectCors(r);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(waitForLine(R"(\[\])")) << server_.stdoutText();
}

TEST_F(Controllers, ListHoldsLiveControllersInRegistrationOrder) {
  auto first = post("/controllers", R"({"cname":"first"})");
  // Stored with a deletion time: registered, but never listed.
  auto deleted = post("/controllers", R"({"cname":"gone","DeletedAt":"2020-01-02T03:04:05Z"})");
  auto second = post("/controllers", R"({"cname":"second"})");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(deleted.body.find(R"("DeletedAt":"2020-01-02T03:04:05Z")"), std::string::npos)
      << deleted.body;
  // The store holds all three, so the missing one in the list below is left out by the listing,
  // not by the registration.
  EXPECT_EQ(rows().size(), 3u);

  auto r = get("/controllers");
  ASSERT_EQ(r.status, 200);
  expectCors(r);
  const auto one = parseStored(first.body);
  const auto three = parseStored(second.body);
  EXPECT_EQ(one.id, "1");
  // The deleted controller took ID 2.
  EXPECT_EQ(three.id, "3");
  // The list is the two replies' records, in ascending ID.
  auto record = [](const Response& x) { return x.body.substr(0, x.body.size() - 1); };
  // `record` drops each reply's closing line break, so the two can be joined inside one array that
  // ends in a single break.
  EXPECT_EQ(r.body, "[" + record(first) + "," + record(second) + "]\n");
  // The list is printed as addresses, one per controller; exactly two match here, so a listed
  // deleted record would fail this as well.
  EXPECT_TRUE(waitForLine(R"(\[0x[0-9a-f]+ 0x[0-9a-f]+\])")) << server_.stdoutText();
}

TEST_F(Controllers, StoreFailuresAnswer400WithTheEngineTextAndCors) {
  // Drops the table from outside while the server runs, so both requests below fail inside the
  // store and not at start-up.
  sqlQuery(db(), "DROP TABLE controllers;");
  auto feed = WebSocket::connect("/noti");
  ASSERT_TRUE(feed.upgraded());

  auto listed = get("/controllers");
  EXPECT_EQ(listed.status, 400);
  EXPECT_EQ(listed.body, "no such table: controllers");
  expectCors(listed);

  auto registered = post("/controllers", R"({"cname":"nowhere"})");
  EXPECT_EQ(registered.status, 400);
  EXPECT_EQ(registered.body, "no such table: controllers");
  expectCors(registered);
  EXPECT_TRUE(feed.expectNoMessage(300ms));
}

}  // namespace
}  // namespace e2e
