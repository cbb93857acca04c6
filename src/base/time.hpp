#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// An instant with nanosecond precision and the zone it is shown in.
struct Time {
  // 0001-01-01T00:00:00Z, the unset time.
  static constexpr std::int64_t kZeroSec = -62135596800;

  std::int64_t sec = kZeroSec;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nsec = 0;        // 0 .. 999'999'999
  std::int32_t offset = 0;      // zone offset east of UTC, in seconds
  // Zone name in static storage ("UTC", the local zone's abbreviation), or
  // nullptr for a zone known only by its offset.
  const char* zone = "UTC";

  bool isZero() const { return sec == kZeroSec && nsec == 0; }
  // Same instant, same offset and same zone name.
  bool operator==(const Time& other) const;
};

// The current local time of the process (zone name and offset of the local zone).
Time now();
// The instant in UTC.
Time fromUnix(std::int64_t sec, std::int32_t nsec = 0);

// Stored text: "2006-01-02 15:04:05.999999999-07:00" (fraction trimmed, point
// dropped when zero; zero offset as +00:00).
std::string formatStored(const Time& t);
// RFC 3339 with the trimmed fraction and Z for a zero offset, unquoted:
// "2006-01-02T15:04:05.5+09:00".
void appendJson(std::string& out, const Time& t);
// Print form: "2006-01-02 15:04:05.999999999 -0700 MST"; the offset again in
// place of a missing zone name.
std::string formatPrint(const Time& t);
// Log-line prefix: "2006/01/02 15:04:05 " in the time's own zone.
std::string formatLogPrefix(const Time& t);
// The same, appended to `out`.
void appendLogPrefix(std::string& out, const Time& t);
// RFC 3339 to the second: "2006-01-02T15:04:05+09:00", Z for a zero offset.
std::string formatRfc3339Seconds(const Time& t);
// Statement-log argument (without quotes): "2006-01-02 15:04:05.999", at most
// three digits of fraction, trailing zeros removed.
std::string formatStatementArg(const Time& t);

// Strict RFC 3339 as JSON bodies carry it: upper-case T and Z, optional
// fraction of any length. "Z" reads as UTC; an offset equal to the local
// zone's offset at that instant takes the local zone's name; any other offset
// is a zone without a name. nullopt when the text is not of that form.
std::optional<Time> parseRfc3339(std::string_view text);

// Reads a stored time text back: one trailing "Z" removed, then the nine
// layouts in order; offset zero reads as UTC, any other offset as a zone
// without a name; no offset means UTC. Text that fits no layout gives the
// unset time.
Time parseStored(std::string_view text);
// Reads a stored integer back: seconds since the epoch when within
// [-1e12, 1e12], milliseconds otherwise; in UTC.
Time fromStoredInteger(std::int64_t value);

// Elapsed-time form of the request log: "0s", "850ns", "12.5µs",
// "1.234567ms", "2.5s", "1m30s", "1h0m0.25s".
std::string formatDuration(std::int64_t nanoseconds);
// The same into `out`, which has room for kDurationLength bytes; returns the
// length written.
inline constexpr std::size_t kDurationLength = 32;
std::size_t formatDuration(std::int64_t nanoseconds, char* out);

}  // namespace base
