/*
 * Covers session ids, the comparison of secrets, the session store and the count of failed
 * sign-ins for each address. The store and the counter take the time as an argument, so hours and
 * minutes pass by adding to t0 without waiting.
 */
#include "router/sessions.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace std::chrono_literals;
using router::LockClock;
using router::Sessions;
using router::SignInAttempts;

TEST(Secrets, SessionIdsAre32RandomBytesInBase64url) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = router::newSessionId();
    // 32 bytes are 256 bits; at six bits a character that takes 43 characters, with no padding.
    ASSERT_EQ(id.size(), 43u) << id;
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Secrets, SameSecretComparesWholeTexts) {
  // Only the digest is kept for comparing, and nothing is trimmed: one character less or one blank
  // more makes another secret.
  const auto d = router::digestOf("a secret of some length");
  EXPECT_TRUE(router::sameSecret(d, "a secret of some length"));
  EXPECT_FALSE(router::sameSecret(d, "a secret of some lengt"));
  EXPECT_FALSE(router::sameSecret(d, "a secret of some length "));
  EXPECT_FALSE(router::sameSecret(d, ""));
}

TEST(Sessions, EndAfterTwelveHoursWithoutUse) {
  Sessions sessions;
  const auto t0 = LockClock::now();
  const std::string id = sessions.create(t0);
  EXPECT_TRUE(sessions.use(id, t0 + 11h));
  // Each use starts the idle time anew.
  EXPECT_TRUE(sessions.use(id, t0 + 23h));
  // Twelve hours after the use at 23 h, and still alive.
  EXPECT_TRUE(sessions.use(id, t0 + 35h));
  // This refusal must also remove the entry. The next call, at 36 h, is only one hour after the
  // last good use and would succeed if the entry were still there.
  EXPECT_FALSE(sessions.use(id, t0 + 35h + Sessions::kIdleLimit + 1s));
  // Once ended, it stays ended.
  EXPECT_FALSE(sessions.use(id, t0 + 36h));
  EXPECT_EQ(sessions.size(), 0u);
}

TEST(Sessions, SignOutEndsOnlyItsOwnSession) {
  Sessions sessions;
  const auto t0 = LockClock::now();
  const std::string a = sessions.create(t0);
  const std::string b = sessions.create(t0);
  EXPECT_NE(a, b);
  sessions.end(a);
  EXPECT_FALSE(sessions.use(a, t0));
  EXPECT_TRUE(sessions.use(b, t0));
  EXPECT_FALSE(sessions.use("", t0));
  EXPECT_FALSE(sessions.use(b + "x", t0));
}

TEST(Sessions, ANewSignInSweepsEndedSessions) {
  Sessions sessions;
  const auto t0 = LockClock::now();
  for (int i = 0; i < 10; ++i) sessions.create(t0);
  EXPECT_EQ(sessions.size(), 10u);
  // Creating a session drops the ten that have expired, leaving just the new one.
  sessions.create(t0 + Sessions::kIdleLimit + 1s);
  EXPECT_EQ(sessions.size(), 1u);
}

TEST(SignInAttempts, FiveWrongWithinAMinuteRefuseTheAddressForAMinute) {
  SignInAttempts attempts;
  const auto t0 = LockClock::now();
  for (int i = 0; i < 4; ++i) {
    attempts.failed("10.0.0.1", t0 + i * 10s);
    EXPECT_FALSE(attempts.refusedFor("10.0.0.1", t0 + i * 10s)) << i;
  }
  // The fifth failure, after those at 0, 10, 20 and 30 s, starts a refusal of 60 s that ends at
  // 110 s. At 109.5 s the half second left is rounded up to 1 s.
  attempts.failed("10.0.0.1", t0 + 50s);
  EXPECT_EQ(attempts.refusedFor("10.0.0.1", t0 + 50s), 60s);
  EXPECT_EQ(attempts.refusedFor("10.0.0.1", t0 + 109s + 500ms), 1s);
  EXPECT_FALSE(attempts.refusedFor("10.0.0.2", t0 + 50s));
  EXPECT_FALSE(attempts.refusedFor("10.0.0.1", t0 + 110s));
  // After the minute the count starts afresh.
  attempts.failed("10.0.0.1", t0 + 111s);
  EXPECT_FALSE(attempts.refusedFor("10.0.0.1", t0 + 111s));
}

TEST(SignInAttempts, FailuresOlderThanAMinuteDoNotCount) {
  SignInAttempts attempts;
  const auto t0 = LockClock::now();
  // One every 20 s: never five within a minute.
  for (int i = 0; i < 12; ++i) {
    attempts.failed("::1", t0 + i * 20s);
    EXPECT_FALSE(attempts.refusedFor("::1", t0 + i * 20s)) << i;
  }
  // Four quick ones after a slow run: the fifth within the minute refuses.
  for (int i = 0; i < 4; ++i) attempts.failed("::1", t0 + 230s + i * 1s);
  // The slow failures at 180, 200 and 220 s still count here; the four quick ones alone would not
  // refuse.
  EXPECT_TRUE(attempts.refusedFor("::1", t0 + 234s));
}

TEST(SignInAttempts, ARightTokenClearsTheCountAndQuietAddressesAreForgotten) {
  SignInAttempts attempts;
  const auto t0 = LockClock::now();
  for (int i = 0; i < 4; ++i) attempts.failed("10.0.0.1", t0);
  attempts.succeeded("10.0.0.1");
  // Without the clearing this would be the fifth failure at t0.
  attempts.failed("10.0.0.1", t0);
  EXPECT_FALSE(attempts.refusedFor("10.0.0.1", t0));
  for (int i = 0; i < 50; ++i) attempts.failed("10.1.0." + std::to_string(i), t0);
  EXPECT_EQ(attempts.addresses(), 51u);
  // A failure two minutes later sweeps out the 51 quiet addresses and leaves its own.
  attempts.failed("10.2.0.1", t0 + 2min);
  EXPECT_EQ(attempts.addresses(), 1u);
}

}  // namespace
