/*
 * Pins down how a request gets past the operator lock: which method and path pairs are open, how a
 * bearer credential, cookie values and an Origin are read, and how router::judge joins these into
 * a Verdict. The table tests call the parsing helpers on bare strings. The Judge fixture fills a
 * router::Presented by hand instead, with session ids already cut from their cookies, so a broken
 * helper and a broken decision tend to fail in different tests. Its lock holds the token and the
 * live sessions, and one time point serves for creating and judging, so no session ages within a
 * test.
 */
#include "router/access.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using router::Verdict;

const std::string kToken = "0123456789abcdefghijklmnopqrstuvwxyz";

// Openness belongs to the exact pair of method and path. POST /devices is open while GET and PUT
// on the same path are not, "post" is not "POST", and a trailing slash as in "/controllers/" locks
// the request again. A path with no route, "/nothing-here", is locked as well.
TEST(OperatorLock, OnlyTheControllersThePageAndTheSignInAreOpen) {
  struct Case {
    const char* method;
    const char* path;
    bool open;
  };
  const Case cases[] = {
      {"POST", "/controllers", true},   {"POST", "/devices", true},
      {"GET", "/healthz", true},        {"HEAD", "/healthz", true},
      {"POST", "/session", true},       {"DELETE", "/session", true},
      {"GET", "/controllers", false},   {"GET", "/devices", false},
      {"PUT", "/devices", false},       {"OPTIONS", "/devices", false},
      {"GET", "/services", false},      {"POST", "/services", false},
      {"PUT", "/services", false},      {"GET", "/services/abc/x", false},
      {"POST", "/services/", false},    {"GET", "/noti", false},
      {"GET", "/discover", false},      {"GET", "/metrics", false},
      {"DELETE", "/devices/x", false},  {"DELETE", "/controllers/x", false},
      {"post", "/controllers", false},  {"GET", "/session", false},
      {"POST", "/controllers/", false}, {"GET", "/nothing-here", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(router::isOpenRequest(c.method, c.path), c.open) << c.method << " " << c.path;
  }
}

TEST(OperatorLock, ReadsTheBearerCredential) {
  struct Case {
    const char* value;
    std::optional<std::string> credential;
  };
  // The scheme's name is matched in any case and blanks or tabs around the credential are dropped,
  // but some white space must part the two, so "Bearerabc" yields nothing. A scheme with nothing
  // behind it gives nullopt, not an empty credential.
  const Case cases[] = {
      {"Bearer abc", "abc"},       {"bearer abc", "abc"},
      {"BEARER \t abc  ", "abc"},  {"  Bearer abc", "abc"},
      {"Bearer", std::nullopt},    {"Bearer ", std::nullopt},
      {"Bearerabc", std::nullopt}, {"Basic YWJjOmRlZg==", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = router::bearerCredential(c.value);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.credential)
        << c.value;
  }
}

TEST(OperatorLock, FindsTheSessionCookieAmongOthers) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(router::cookieValues({"ym_session=abc"}, "ym_session"), V{"abc"});
  EXPECT_EQ(router::cookieValues({"a=1; ym_session=abc; b=2"}, "ym_session"), V{"abc"});
  // Several header values are searched together, and the blanks and quotes around a value are
  // taken off.
  EXPECT_EQ(router::cookieValues({"a=1", " ym_session = \"q\" "}, "ym_session"), V{"q"});
  // A repeated cookie yields all its values in order, which is why Presented carries a list of
  // session ids.
  EXPECT_EQ(router::cookieValues({"ym_session=x; ym_session=y"}, "ym_session"), (V{"x", "y"}));
  // The whole name must match, so a longer name at either end is passed over, and so is a bare
  // name without "=".
  EXPECT_EQ(router::cookieValues({"ym_sessionx=1; xym_session=2; ym_session"}, "ym_session"), V{});
  EXPECT_EQ(router::cookieValues({";;", ""}, "ym_session"), V{});
}

TEST(OperatorLock, AnOriginNamesTheHostOrAnother) {
  EXPECT_TRUE(router::originIsHost("http://127.0.0.1:3000", "127.0.0.1:3000"));
  EXPECT_TRUE(router::originIsHost("https://Console.Example", "console.example"));
  EXPECT_FALSE(router::originIsHost("http://evil.example", "127.0.0.1:3000"));
  EXPECT_FALSE(router::originIsHost("http://127.0.0.1:3001", "127.0.0.1:3000"));
  // No default port is filled in: an origin without a port differs from a host that has one.
  EXPECT_FALSE(router::originIsHost("http://127.0.0.1", "127.0.0.1:3000"));
  EXPECT_FALSE(router::originIsHost("null", "127.0.0.1:3000"));
  EXPECT_FALSE(router::originIsHost("http://127.0.0.1:3000/x", "127.0.0.1:3000"));
  // User info is refused even though the text after the scheme equals the host exactly.
  EXPECT_FALSE(router::originIsHost("http://u@127.0.0.1:3000", "u@127.0.0.1:3000"));
  // After the scheme both sides are empty and so equal, yet an empty host matches no origin.
  EXPECT_FALSE(router::originIsHost("http://", ""));
  EXPECT_FALSE(router::originIsHost("http://127.0.0.1:3000", ""));
}

class Judge : public ::testing::Test {
 protected:
  router::Presented request(const char* method, const char* path) {
    router::Presented p;
    p.method = method;
    p.path = path;
    p.host = "127.0.0.1:3000";
    return p;
  }

  // GoogleTest builds a new fixture for each test, so sessions made in one are unknown to the
  // next.
  router::OperatorLock lock_{kToken};
  router::LockClock::time_point now_ = router::LockClock::now();
};

// Open is a verdict apart from Granted: the wrong token and the foreign origin are both ignored,
// not weighed.
TEST_F(Judge, OpenRequestsNeedNothingWhateverTheyCarry) {
  auto p = request("POST", "/devices");
  EXPECT_EQ(router::judge(lock_, p, now_), Verdict::Open);
  const std::string wrong = "Bearer nope";
  p.authorization = wrong;
  p.origin = "http://evil.example";
  EXPECT_EQ(router::judge(lock_, p, now_), Verdict::Open);
}

TEST_F(Judge, TheBearerTokenDecidesAlone) {
  const std::string right = "Bearer " + kToken;
  // With a token of 36 bytes this carries 37 and the next one 35, so a comparison that stopped at
  // the shorter text would wrongly pass them.
  const std::string longer = right + "x";
  const std::string shorter = right.substr(0, right.size() - 1);
  const std::string basic = "Basic " + kToken;
  const std::string id = lock_.sessions.create(now_);
  struct Case {
    // A view, not a copy: the strings built above are named locals because a temporary joined
    // inside the table would be gone before the loop reads it.
    std::optional<std::string_view> authorization;
    bool withSession;
    std::optional<std::string_view> origin;
    Verdict verdict;
  };
  const Case cases[] = {
      {std::nullopt, false, std::nullopt, Verdict::Unauthorized},
      {right, false, std::nullopt, Verdict::Granted},
      // A token is no ambient credential: a foreign page had to know it.
      {right, false, "http://evil.example", Verdict::Granted},
      {longer, false, std::nullopt, Verdict::Unauthorized},
      {shorter, false, std::nullopt, Verdict::Unauthorized},
      {basic, false, std::nullopt, Verdict::Unauthorized},
      // A wrong token is not saved by a good cookie.
      {shorter, true, std::nullopt, Verdict::Unauthorized},
      {std::nullopt, true, std::nullopt, Verdict::Granted},
      {std::nullopt, true, "http://127.0.0.1:3000", Verdict::Granted},
      {std::nullopt, true, "http://evil.example", Verdict::ForeignOrigin},
      {std::nullopt, true, "null", Verdict::ForeignOrigin},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto p = request("GET", "/devices");
    p.authorization = c.authorization;
    if (c.withSession) p.sessionIds = {id};
    p.origin = c.origin;
    EXPECT_EQ(router::judge(lock_, p, now_), c.verdict) << "case " << i;
  }
}

TEST_F(Judge, ACookieCountsOnlyForALiveSession) {
  const std::string id = lock_.sessions.create(now_);
  auto p = request("GET", "/noti");
  p.sessionIds = {"not-a-session"};
  EXPECT_EQ(router::judge(lock_, p, now_), Verdict::Unauthorized);
  // A dead session from another page is still no credential: 401, not 403.
  p.origin = "http://evil.example";
  EXPECT_EQ(router::judge(lock_, p, now_), Verdict::Unauthorized);
  // Left in place, the foreign origin would turn the live session below into ForeignOrigin.
  p.origin.reset();
  // One live id is enough, even behind a stale one.
  p.sessionIds = {"stale", id};
  EXPECT_EQ(router::judge(lock_, p, now_), Verdict::Granted);
  // The request stays as it was; only the lock's store changes, so judge must look the id up anew
  // on each call.
  lock_.sessions.end(id);
  EXPECT_EQ(router::judge(lock_, p, now_), Verdict::Unauthorized);
}

TEST_F(Judge, RoutesThatSetCorsAreKnown) {
  EXPECT_TRUE(router::routeHasCors("GET", "/controllers"));
  EXPECT_TRUE(router::routeHasCors("PUT", "/devices"));
  EXPECT_TRUE(router::routeHasCors("OPTIONS", "/devices"));
  EXPECT_FALSE(router::routeHasCors("POST", "/services"));
  EXPECT_FALSE(router::routeHasCors("GET", "/noti"));
  EXPECT_FALSE(router::routeHasCors("GET", "/services/abc/"));
  EXPECT_TRUE(router::routeHasCors("DELETE", "/devices/d1"));
  EXPECT_TRUE(router::routeHasCors("OPTIONS", "/controllers/c1"));
  // Under a collection the answer depends on the method: DELETE has CORS on a record's path and
  // GET does not. An empty id, as in "/devices/", names no record.
  EXPECT_FALSE(router::routeHasCors("GET", "/devices/d1"));
  EXPECT_FALSE(router::routeHasCors("DELETE", "/devices/"));
}

}  // namespace
