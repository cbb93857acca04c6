/*
 * Checks how base::Time values are written as text and read back, and how durations are printed.
 * Most tests are tables: a struct describes a row, a parameterised fixture carries it, and one
 * body runs for each row. Expected times are built with makeTime and compared with ==, which also
 * looks at offset and zone name, or through their JSON form, which shows the offset but not the
 * name. Tests that depend on the local zone create a ScopedTz first, since TZ is read from the
 * environment of the whole process.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <time.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace {

using base::Time;

// At +09:00 this reads 14:03:09 on the same day, at -05:30 it reads 23:33:09 on the day before, so
// the format cases below carry an offset across midnight.
constexpr std::int64_t kInstant = 1622523789;  // 2021-06-01T05:03:09Z

// sec and nsec fix the instant in UTC; offset changes only the clock time shown. A null zone means
// an offset without a name. The name is passed on as a pointer, so its text has to outlast the
// Time.
Time makeTime(std::int64_t sec, std::int32_t nsec, std::int32_t offset, const char* zone) {
  Time t;
  t.sec = sec;
  t.nsec = nsec;
  t.offset = offset;
  t.zone = zone;
  return t;
}

std::string json(const Time& t) {
  std::string out;
  base::appendJson(out, t);
  return out;
}

std::string zoneOf(const Time& t) { return t.zone == nullptr ? "<none>" : t.zone; }

// Sets TZ for one test and puts the previous value back afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copied before setenv, which may invalidate the text getenv returned. The tzset after each
    // change makes the C library take up the new zone.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all. The destructor then removes the variable, since an empty TZ
  // means UTC and not the system's zone.
  std::optional<std::string> saved_;
};

struct FormatCase {
  const char* name;
  Time time;
  // Keeps up to nine digits of fraction without trailing zeros, and writes a zero offset as
  // +00:00.
  const char* stored;
  // Like the stored form, but with a T between date and time and with Z for a zero offset.
  const char* json;
  // Ends in the offset and the zone name; without a name the offset is written twice, as in -0530
  // -0530.
  const char* print;
  // The local clock time without its offset, cut to milliseconds and not rounded: 123'456'789 ns
  // gives .123, and 999'999 ns gives no fraction at all.
  const char* statementArg;
  // Drops the fraction, so half a second past 09 is still 09.
  const char* rfc3339Seconds;
  // The space at the end is part of the form.
  const char* logPrefix;
};

class TimeFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(TimeFormat, AllForms) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(base::formatStored(c.time), c.stored);
  EXPECT_EQ(json(c.time), c.json);
  EXPECT_EQ(base::formatPrint(c.time), c.print);
  EXPECT_EQ(base::formatStatementArg(c.time), c.statementArg);
  EXPECT_EQ(base::formatRfc3339Seconds(c.time), c.rfc3339Seconds);
  EXPECT_EQ(base::formatLogPrefix(c.time), c.logPrefix);
}

// The seconds of each row are UTC. OffsetCrossesYear takes nine hours off the last second of 9999,
// so that +09:00 shows 23:59:59 again. Unset is a default Time: it reads as the first day of year
// 1 in each form but the statement argument, which is all zeros.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeFormat,
    ::testing::Values(
        FormatCase{"PlusNineHalfSecond", makeTime(kInstant, 500'000'000, 9 * 3600, "JST"),
                   "2021-06-01 14:03:09.5+09:00", "2021-06-01T14:03:09.5+09:00",
                   "2021-06-01 14:03:09.5 +0900 JST", "2021-06-01 14:03:09.5",
                   "2021-06-01T14:03:09+09:00", "2021/06/01 14:03:09 "},
        FormatCase{"MinusFiveThirtyNanos",
                   makeTime(kInstant, 123'456'789, -(5 * 3600 + 1800), nullptr),
                   "2021-05-31 23:33:09.123456789-05:30", "2021-05-31T23:33:09.123456789-05:30",
                   "2021-05-31 23:33:09.123456789 -0530 -0530", "2021-05-31 23:33:09.123",
                   "2021-05-31T23:33:09-05:30", "2021/05/31 23:33:09 "},
        FormatCase{"UtcWholeSecond", makeTime(kInstant, 0, 0, "UTC"), "2021-06-01 05:03:09+00:00",
                   "2021-06-01T05:03:09Z", "2021-06-01 05:03:09 +0000 UTC", "2021-06-01 05:03:09",
                   "2021-06-01T05:03:09Z", "2021/06/01 05:03:09 "},
        FormatCase{"FractionTrailingZeros", makeTime(kInstant, 120'000'000, 0, "UTC"),
                   "2021-06-01 05:03:09.12+00:00", "2021-06-01T05:03:09.12Z",
                   "2021-06-01 05:03:09.12 +0000 UTC", "2021-06-01 05:03:09.12",
                   "2021-06-01T05:03:09Z", "2021/06/01 05:03:09 "},
        FormatCase{"SubMillisecondOnly", makeTime(kInstant, 999'999, 0, "UTC"),
                   "2021-06-01 05:03:09.000999999+00:00", "2021-06-01T05:03:09.000999999Z",
                   "2021-06-01 05:03:09.000999999 +0000 UTC", "2021-06-01 05:03:09",
                   "2021-06-01T05:03:09Z", "2021/06/01 05:03:09 "},
        FormatCase{"BeforeEpoch", makeTime(-14182940, 0, 0, "UTC"), "1969-07-20 20:17:40+00:00",
                   "1969-07-20T20:17:40Z", "1969-07-20 20:17:40 +0000 UTC", "1969-07-20 20:17:40",
                   "1969-07-20T20:17:40Z", "1969/07/20 20:17:40 "},
        FormatCase{"OffsetCrossesYear", makeTime(253402300799 - 9 * 3600, 0, 9 * 3600, "JST"),
                   "9999-12-31 23:59:59+09:00", "9999-12-31T23:59:59+09:00",
                   "9999-12-31 23:59:59 +0900 JST", "9999-12-31 23:59:59",
                   "9999-12-31T23:59:59+09:00", "9999/12/31 23:59:59 "},
        FormatCase{"LeapDay", makeTime(951782400, 0, 0, "UTC"), "2000-02-29 00:00:00+00:00",
                   "2000-02-29T00:00:00Z", "2000-02-29 00:00:00 +0000 UTC", "2000-02-29 00:00:00",
                   "2000-02-29T00:00:00Z", "2000/02/29 00:00:00 "},
        FormatCase{"Unset", Time{}, "0001-01-01 00:00:00+00:00", "0001-01-01T00:00:00Z",
                   "0001-01-01 00:00:00 +0000 UTC", "0000-00-00 00:00:00", "0001-01-01T00:00:00Z",
                   "0001/01/01 00:00:00 "}),
    [](const auto& info) { return std::string(info.param.name); });

// The prefix is kept a second at a time: the same second in another zone,
// and a next second, are still told apart.
TEST(LogPrefix, FollowsTheSecondAndTheOffset) {
  // Asking for UTC, then Tokyo, then UTC within one second would give a wrong hour if the kept
  // prefix were matched by its second alone.
  const Time utc = makeTime(kInstant, 0, 0, "UTC");
  const Time tokyo = makeTime(kInstant, 0, 9 * 3600, "JST");
  EXPECT_EQ(base::formatLogPrefix(utc), "2021/06/01 05:03:09 ");
  EXPECT_EQ(base::formatLogPrefix(tokyo), "2021/06/01 14:03:09 ");
  EXPECT_EQ(base::formatLogPrefix(utc), "2021/06/01 05:03:09 ");
  EXPECT_EQ(base::formatLogPrefix(makeTime(kInstant + 1, 0, 0, "UTC")), "2021/06/01 05:03:10 ");
  std::string line = "x";
  base::appendLogPrefix(line, utc);
  EXPECT_EQ(line, "x2021/06/01 05:03:09 ");
}

TEST(TimeEquality, ComparesInstantOffsetAndZoneName) {
  // An array has an address of its own, so equal names here cannot come from equal pointers.
  char copy[] = "JST";
  const Time a = makeTime(kInstant, 5, 9 * 3600, "JST");
  EXPECT_EQ(a, makeTime(kInstant, 5, 9 * 3600, copy));  // by name, not pointer
  EXPECT_FALSE(a == makeTime(kInstant, 6, 9 * 3600, "JST"));
  EXPECT_FALSE(a == makeTime(kInstant + 1, 5, 9 * 3600, "JST"));
  EXPECT_FALSE(a == makeTime(kInstant, 5, 8 * 3600, "JST"));
  // A missing name differs from any name, and the null may stand on either side of the comparison;
  // two missing names are equal.
  EXPECT_FALSE(a == makeTime(kInstant, 5, 9 * 3600, nullptr));
  EXPECT_FALSE(makeTime(kInstant, 5, 9 * 3600, nullptr) == a);
  EXPECT_EQ(makeTime(kInstant, 5, 0, nullptr), makeTime(kInstant, 5, 0, nullptr));
  EXPECT_TRUE(Time{}.isZero());
  // The epoch is a real time; only the default value, in year 1, counts as zero.
  EXPECT_FALSE(base::fromUnix(0).isZero());
}

TEST(TimeFromUnix, NormalisesNanosecondsAndIsUtc) {
  // Whole seconds are carried out of the nanoseconds: 10 s and 1'500'000'000 ns become 11 s and
  // 500'000'000 ns.
  EXPECT_EQ(base::fromUnix(10, 1'500'000'000), makeTime(11, 500'000'000, 0, "UTC"));
  // A negative part borrows a second, so nsec stays within 0 to 999'999'999: 10 s less 1 ns is 9 s
  // and 999'999'999 ns.
  EXPECT_EQ(base::fromUnix(10, -1), makeTime(9, 999'999'999, 0, "UTC"));
}

struct StoredCase {
  const char* text;
  const char* json;  // JSON form of the time read back
  // In seconds east of UTC: +09:00 is 32400, and -05:30 is -(5 * 3600 + 1800) = -19800.
  std::int32_t offset;
  const char* zone;  // "<none>" for a zone without a name
};

class ParseStored : public ::testing::TestWithParam<StoredCase> {};

TEST_P(ParseStored, ReadsBack) {
  const StoredCase& c = GetParam();
  // Returns a plain Time and reports no failure: a text that does not fit comes back as year 1
  // with offset 0 and zone UTC.
  const Time t = base::parseStored(c.text);
  EXPECT_EQ(json(t), c.json) << c.text;
  EXPECT_EQ(t.offset, c.offset) << c.text;
  EXPECT_EQ(zoneOf(t), c.zone) << c.text;
}

// A text without an offset is taken as UTC, and so is one with a zero offset of either sign, while
// other offsets come back without a name. One Z may end any layout, even after an offset; a second
// one spoils the text. Days are checked against the month and the leap year, so 1900-02-29 fails
// and 2000-02-29 passes.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ParseStored,
    ::testing::Values(
        // Each of the nine layouts, in their order.
        StoredCase{"2021-06-01 14:03:09.5+09:00", "2021-06-01T14:03:09.5+09:00", 32400, "<none>"},
        StoredCase{"2021-06-01T14:03:09.5-05:30", "2021-06-01T14:03:09.5-05:30", -19800, "<none>"},
        StoredCase{"2021-06-01 14:03:09.123456789", "2021-06-01T14:03:09.123456789Z", 0, "UTC"},
        StoredCase{"2021-06-01T14:03:09.25", "2021-06-01T14:03:09.25Z", 0, "UTC"},
        StoredCase{"2021-06-01 14:03:09", "2021-06-01T14:03:09Z", 0, "UTC"},
        StoredCase{"2021-06-01T14:03:09", "2021-06-01T14:03:09Z", 0, "UTC"},
        StoredCase{"2021-06-01 14:03", "2021-06-01T14:03:00Z", 0, "UTC"},
        StoredCase{"2021-06-01T14:03", "2021-06-01T14:03:00Z", 0, "UTC"},
        StoredCase{"2021-06-01", "2021-06-01T00:00:00Z", 0, "UTC"},
        // A one-digit hour fits; a fraction after the minutes does not.
        StoredCase{"2021-06-01 4:03:09", "2021-06-01T04:03:09Z", 0, "UTC"},
        StoredCase{"2021-06-01 14:03.5", "0001-01-01T00:00:00Z", 0, "UTC"},
        // Offsets and the trailing Z.
        StoredCase{"2021-06-01 14:03:09+09:00", "2021-06-01T14:03:09+09:00", 32400, "<none>"},
        StoredCase{"2021-06-01 05:03:09.5+00:00", "2021-06-01T05:03:09.5Z", 0, "UTC"},
        StoredCase{"2021-06-01 05:03:09-00:00", "2021-06-01T05:03:09Z", 0, "UTC"},
        StoredCase{"2021-06-01Z", "2021-06-01T00:00:00Z", 0, "UTC"},
        StoredCase{"2021-06-01T05:03:09.5Z", "2021-06-01T05:03:09.5Z", 0, "UTC"},
        StoredCase{"2021-06-01 05:03:09+09:00Z", "2021-06-01T05:03:09+09:00", 32400, "<none>"},
        // Fractions: longer than nine digits keep the first nine; a bare point fits nothing.
        StoredCase{"2021-06-01 05:03:09.1234567891+00:00", "2021-06-01T05:03:09.123456789Z", 0,
                   "UTC"},
        StoredCase{"2021-06-01 05:03:09.+00:00", "0001-01-01T00:00:00Z", 0, "UTC"},
        // Texts that fit no layout read as the unset time.
        StoredCase{"garbage", "0001-01-01T00:00:00Z", 0, "UTC"},
        StoredCase{"", "0001-01-01T00:00:00Z", 0, "UTC"},
        StoredCase{"2021-06-01ZZ", "0001-01-01T00:00:00Z", 0, "UTC"},
        StoredCase{"2021-06-01 14:03+09:00", "0001-01-01T00:00:00Z", 0, "UTC"},
        StoredCase{"2021-06-01 14:03:09 +09:00", "0001-01-01T00:00:00Z", 0, "UTC"},
        StoredCase{"2021-06-01 14:03:09+0900", "0001-01-01T00:00:00Z", 0, "UTC"},
        StoredCase{"2021-06-01 14:03:09+24:00", "0001-01-01T00:00:00Z", 0, "UTC"},
        StoredCase{"2021-06-01 24:00:00", "0001-01-01T00:00:00Z", 0, "UTC"},
        StoredCase{"2021-06-01 23:60:00", "0001-01-01T00:00:00Z", 0, "UTC"},
        StoredCase{"2021-06-01 23:59:60", "0001-01-01T00:00:00Z", 0, "UTC"},
        StoredCase{"2021-02-29", "0001-01-01T00:00:00Z", 0, "UTC"},
        StoredCase{"2021-13-01", "0001-01-01T00:00:00Z", 0, "UTC"},
        StoredCase{"2021-04-31", "0001-01-01T00:00:00Z", 0, "UTC"},
        StoredCase{"21-06-01", "0001-01-01T00:00:00Z", 0, "UTC"},
        StoredCase{"2021/06/01", "0001-01-01T00:00:00Z", 0, "UTC"},
        // Leap years.
        StoredCase{"2020-02-29", "2020-02-29T00:00:00Z", 0, "UTC"},
        StoredCase{"2000-02-29", "2000-02-29T00:00:00Z", 0, "UTC"},
        StoredCase{"1900-02-29", "0001-01-01T00:00:00Z", 0, "UTC"}));

TEST(ParseStoredRoundTrip, StoredFormReadsBackAsTheSameInstantAndOffset) {
  const Time samples[] = {makeTime(kInstant, 500'000'000, 9 * 3600, "JST"),
                          makeTime(kInstant, 123'456'789, -19800, nullptr),
                          makeTime(-14182940, 1, 0, "UTC"), base::now()};
  for (const Time& t : samples) {
    // Compared field by field and not with ==, because the stored form keeps the offset but not
    // the name: a time in JST comes back without one.
    const Time back = base::parseStored(base::formatStored(t));
    EXPECT_EQ(back.sec, t.sec);
    EXPECT_EQ(back.nsec, t.nsec);
    EXPECT_EQ(back.offset, t.offset);
    EXPECT_EQ(json(back), json(t));
  }
}

// The calendar arithmetic against the C library's over the whole range of
// four-digit years, before and after the epoch.
TEST(TimeCalendar, AgreesWithGmtimeFromYearOneToYear9999) {
  constexpr std::int64_t kLast = 253402300799;  // 9999-12-31T23:59:59Z
  constexpr int kSteps = 5000;
  // Comes to about 730 days and 12 hours, so the time of day changes from each sample to the next
  // along with the year.
  const std::int64_t step = (kLast - Time::kZeroSec) / kSteps + 7919;
  for (std::int64_t sec = Time::kZeroSec; sec <= kLast; sec += step) {
    const time_t tt = static_cast<time_t>(sec);
    struct tm tm {};
    ASSERT_NE(::gmtime_r(&tt, &tm), nullptr);
    char want[80];
    // tm_year counts from 1900 and tm_mon from 0. The padding to four digits matters for the early
    // years, as year 1 must read 0001.
    std::snprintf(want, sizeof want, "%04d-%02d-%02d %02d:%02d:%02d+00:00", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const Time t = base::fromUnix(sec);
    ASSERT_EQ(base::formatStored(t), want) << sec;
    // Here == can be used: the zero offset is read back with the zone name UTC, which fromUnix
    // gives as well.
    ASSERT_EQ(base::parseStored(want), t) << want;
  }
}

struct IntegerCase {
  // The raw number as stored; sec and nsec are what it must be read as.
  std::int64_t value;
  std::int64_t sec;
  std::int32_t nsec;
};

class FromStoredInteger : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(FromStoredInteger, SecondsWithinBoundsElseMilliseconds) {
  const IntegerCase& c = GetParam();
  EXPECT_EQ(base::fromStoredInteger(c.value), makeTime(c.sec, c.nsec, 0, "UTC")) << c.value;
}

// Up to 1'000'000'000'000 on either side of zero, the bound included, a value is seconds; beyond
// it, milliseconds. So 1'000'000'000'001 is 1'000'000'000 s and 1 ms. Negative values round down
// to keep nsec positive: -1'000'000'000'001 ms is -1'000'000'001 s plus 999 ms.
INSTANTIATE_TEST_SUITE_P(Bounds, FromStoredInteger,
                         ::testing::Values(IntegerCase{0, 0, 0}, IntegerCase{kInstant, kInstant, 0},
                                           IntegerCase{-14182940, -14182940, 0},
                                           IntegerCase{1'000'000'000'000, 1'000'000'000'000, 0},
                                           IntegerCase{-1'000'000'000'000, -1'000'000'000'000, 0},
                                           IntegerCase{1'000'000'000'001, 1'000'000'000, 1'000'000},
                                           IntegerCase{-1'000'000'000'001, -1'000'000'001,
                                                       999'000'000},
                                           IntegerCase{1'622'523'789'250, kInstant, 250'000'000}));

TEST(FromStoredInteger, MillisecondFormInJson) {
  EXPECT_EQ(json(base::fromStoredInteger(1'622'523'789'250)), "2021-06-01T05:03:09.25Z");
}

struct Rfc3339Case {
  const char* text;
  const char* json;
};

class ParseRfc3339Accepts : public ::testing::TestWithParam<Rfc3339Case> {};

TEST_P(ParseRfc3339Accepts, ReadsInstantAndOffset) {
  // An optional, unlike parseStored, so the valid text for the first second of year 1 can be told
  // from a failure.
  const auto t = base::parseRfc3339(GetParam().text);
  ASSERT_TRUE(t.has_value()) << GetParam().text;
  EXPECT_EQ(json(*t), GetParam().json);
}

// A tenth digit of the fraction is dropped, not rounded: .1234567899 becomes .123456789. Offsets
// are accepted up to 23:59.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRfc3339Accepts,
    ::testing::Values(
        Rfc3339Case{"2021-06-01T14:03:09Z", "2021-06-01T14:03:09Z"},
        Rfc3339Case{"2021-06-01T14:03:09.5+09:00", "2021-06-01T14:03:09.5+09:00"},
        Rfc3339Case{"2021-06-01T14:03:09.123456789-05:30", "2021-06-01T14:03:09.123456789-05:30"},
        Rfc3339Case{"2021-06-01T14:03:09.1234567899Z", "2021-06-01T14:03:09.123456789Z"},
        Rfc3339Case{"2021-06-01T14:03:09.000Z", "2021-06-01T14:03:09Z"},
        Rfc3339Case{"2021-06-01T14:03:09+00:00", "2021-06-01T14:03:09Z"},
        Rfc3339Case{"2020-02-29T23:59:59+23:59", "2020-02-29T23:59:59+23:59"},
        Rfc3339Case{"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"}));

class ParseRfc3339Rejects : public ::testing::TestWithParam<const char*> {};

TEST_P(ParseRfc3339Rejects, NotRfc3339) {
  EXPECT_FALSE(base::parseRfc3339(GetParam()).has_value()) << GetParam();
}

// Stricter than the stored layouts: the T and Z must be capitals, the hour needs two digits,
// seconds and an offset are required, and a space cannot replace the T. The whole text must fit,
// so a blank or a quote at either end fails. A second of 60 is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRfc3339Rejects,
    ::testing::Values("", "2021-06-01t14:03:09Z", "2021-06-01T14:03:09z", "2021-06-01T14:03:09",
                      "2021-06-01 14:03:09Z", "2021-02-29T00:00:00Z", "2021-06-31T00:00:00Z",
                      "2021-00-01T00:00:00Z", "2021-06-00T00:00:00Z", "2021-06-01T24:00:00Z",
                      "2021-06-01T23:60:00Z", "2021-06-01T23:59:60Z", "2021-06-01T14:03:09.Z",
                      "2021-06-01T14:03:09+0900", "2021-06-01T14:03:09+09",
                      "2021-06-01T14:03:09+24:00", "2021-06-01T14:03:09+09:60",
                      "2021-06-01T4:03:09Z", "2021-6-01T14:03:09Z", "21-06-01T14:03:09Z",
                      "2021-06-01T14:03:09Z ", " 2021-06-01T14:03:09Z", "2021-06-01T14:03:09ZZ",
                      "2021-06-01T14:03:09.5", "\"2021-06-01T14:03:09Z\"", "2021-06-01",
                      "2021-06-01T14:03Z"));

TEST(ParseRfc3339Zone, ZTakesUtc) {
  const auto t = base::parseRfc3339("2021-06-01T05:03:09Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, makeTime(kInstant, 0, 0, "UTC"));
}

TEST(ParseRfc3339Zone, LocalOffsetTakesLocalName) {
  // The sign in a POSIX TZ string is reversed: JST-9 is nine hours ahead of UTC.
  ScopedTz tz("JST-9");
  const auto local = base::parseRfc3339("2021-06-01T14:03:09.5+09:00");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*local, makeTime(kInstant, 500'000'000, 32400, "JST"));
  EXPECT_EQ(base::formatPrint(*local), "2021-06-01 14:03:09.5 +0900 JST");

  // The same instant at an offset that is not the local one: it gets no name, and the printed form
  // repeats the number.
  const auto other = base::parseRfc3339("2021-06-01T06:03:09+01:00");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, makeTime(kInstant, 0, 3600, nullptr));
  EXPECT_EQ(base::formatPrint(*other), "2021-06-01 06:03:09 +0100 +0100");

  // A zero numeric offset is not the local zone here.
  const auto zero = base::parseRfc3339("2021-06-01T05:03:09+00:00");
  ASSERT_TRUE(zero.has_value());
  // The number +00:00 gets no name, although Z is read as UTC.
  EXPECT_EQ(zoneOf(*zero), "<none>");
}

TEST(ParseRfc3339Zone, MatchesTheLocalOffsetInEffectAtThatInstant) {
  // Five hours behind UTC, and four from the second Sunday in March to the first Sunday in
  // November.
  ScopedTz tz("EST5EDT,M3.2.0,M11.1.0");
  const auto winter = base::parseRfc3339("2021-01-15T12:00:00-05:00");
  const auto summer = base::parseRfc3339("2021-07-15T12:00:00-04:00");
  // -05:00 is this zone's winter offset, but in July -04:00 is in effect, so the name EST must not
  // be given.
  const auto summerWithWinterOffset = base::parseRfc3339("2021-07-15T12:00:00-05:00");
  ASSERT_TRUE(winter && summer && summerWithWinterOffset);
  EXPECT_EQ(zoneOf(*winter), "EST");
  EXPECT_EQ(zoneOf(*summer), "EDT");
  EXPECT_EQ(zoneOf(*summerWithWinterOffset), "<none>");
}

TEST(Now, CarriesTheLocalZone) {
  ScopedTz tz("JST-9");
  const Time t = base::now();
  EXPECT_EQ(t.offset, 32400);
  EXPECT_EQ(zoneOf(t), "JST");
  EXPECT_GE(t.nsec, 0);
  EXPECT_LT(t.nsec, 1'000'000'000);
  const std::string stored = base::formatStored(t);
  // The last six characters are the offset, whatever the length of the fraction before it.
  EXPECT_EQ(stored.substr(stored.size() - 6), "+09:00");
}

TEST(Now, ZeroOffsetHostStoresPlusZeroAndWritesZ) {
  // A local zone at offset 0: the stored form still writes the offset as a number, where JSON ends
  // in Z.
  ScopedTz tz("UTC0");
  const Time t = base::now();
  EXPECT_EQ(t.offset, 0);
  const std::string stored = base::formatStored(t);
  EXPECT_EQ(stored.substr(stored.size() - 6), "+00:00");
  EXPECT_EQ(json(t).back(), 'Z');
}

struct DurationCase {
  std::int64_t ns;
  const char* text;
};

class FormatDuration : public ::testing::TestWithParam<DurationCase> {};

TEST_P(FormatDuration, Text) { EXPECT_EQ(base::formatDuration(GetParam().ns), GetParam().text); }

// Below a second the largest fitting unit is used with a decimal fraction: 12'500 ns is 12.5µs.
// From a minute on, the smaller units stay even when zero, so 60 s is 1m0s. The smallest 64-bit
// value has no positive counterpart in its type, so its sign cannot simply be flipped; its text
// ends in 808 where the largest ends in 807.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatDuration,
    ::testing::Values(
        DurationCase{0, "0s"}, DurationCase{1, "1ns"}, DurationCase{850, "850ns"},
        DurationCase{999, "999ns"}, DurationCase{1'000, "1µs"}, DurationCase{12'500, "12.5µs"},
        DurationCase{999'999, "999.999µs"}, DurationCase{1'000'000, "1ms"},
        DurationCase{1'234'567, "1.234567ms"}, DurationCase{1'000'000'000, "1s"},
        DurationCase{2'500'000'000, "2.5s"}, DurationCase{1'000'000'001, "1.000000001s"},
        DurationCase{90'000'000'000, "1m30s"}, DurationCase{60'000'000'000, "1m0s"},
        DurationCase{3'600'250'000'000, "1h0m0.25s"}, DurationCase{3'723'000'000'000, "1h2m3s"},
        DurationCase{-850, "-850ns"}, DurationCase{-12'500, "-12.5µs"},
        DurationCase{-90'000'000'000, "-1m30s"},
        DurationCase{std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
        DurationCase{std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"}));

}  // namespace
