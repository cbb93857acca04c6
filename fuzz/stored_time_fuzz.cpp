// Stored-time read-back: parseStored, parseRfc3339 and fromStoredInteger on
// arbitrary input. Besides not failing, every time read must be well formed,
// agree with the C library's calendar, and come back unchanged through its
// own written form; canonical texts must be written back byte for byte.

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, const std::string& detail) {
  std::fprintf(stderr, "stored_time_fuzz: %s\n  input: \"%.*s\"\n  %s\n", what,
               static_cast<int>(input.size()), input.data(), detail.c_str());
  std::abort();
}

bool sameTime(const base::Time& a, const base::Time& b) { return a == b; }

std::string show(const base::Time& t) {
  return "sec=" + std::to_string(t.sec) + " nsec=" + std::to_string(t.nsec) +
         " offset=" + std::to_string(t.offset) + " zone=" + (t.zone ? t.zone : "<none>");
}

void checkWellFormed(const base::Time& t, std::string_view input) {
  if (t.nsec < 0 || t.nsec > 999'999'999) fail("fraction out of range", input, show(t));
  if (t.offset <= -86400 || t.offset >= 86400) fail("offset out of range", input, show(t));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

unsigned digits(std::string_view s, std::size_t at, std::size_t n) {
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + static_cast<unsigned>(s[at + i] - '0');
  return v;
}

// "YYYY-MM-DD?hh:mm:ss" at the start of s, digits where digits belong.
bool hasDateClock(std::string_view s, char sep) {
  static constexpr std::string_view shape = "dddd-dd-dd?dd:dd:dd";
  if (s.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !isDigit(s[i]) : shape[i] == '?' ? s[i] != sep : s[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// The seconds since the epoch of the civil fields, by the C library.
bool libcSeconds(std::string_view s, std::int32_t offset, std::int64_t& out) {
  struct tm tm {};
  tm.tm_year = static_cast<int>(digits(s, 0, 4)) - 1900;
  tm.tm_mon = static_cast<int>(digits(s, 5, 2)) - 1;
  tm.tm_mday = static_cast<int>(digits(s, 8, 2));
  tm.tm_hour = static_cast<int>(digits(s, 11, 2));
  tm.tm_min = static_cast<int>(digits(s, 14, 2));
  tm.tm_sec = static_cast<int>(digits(s, 17, 2));
  const struct tm given = tm;
  const time_t t = ::timegm(&tm);
  // timegm normalises an impossible date (Feb 30) instead of refusing it.
  if (tm.tm_year != given.tm_year || tm.tm_mon != given.tm_mon || tm.tm_mday != given.tm_mday ||
      tm.tm_hour != given.tm_hour || tm.tm_min != given.tm_min || tm.tm_sec != given.tm_sec) {
    return false;
  }
  out = static_cast<std::int64_t>(t) - offset;
  return true;
}

// The offset and fraction after "YYYY-MM-DD hh:mm:ss" in the canonical
// stored form: ".f" with no trailing zero (at most nine digits), then
// "+hh:mm" (never "-00:00"). Returns the length of that tail, 0 if none.
std::size_t canonicalTail(std::string_view tail, std::int32_t& offset, std::int32_t& nsec) {
  std::size_t i = 0;
  nsec = 0;
  if (i < tail.size() && tail[i] == '.') {
    ++i;
    const std::size_t from = i;
    while (i < tail.size() && isDigit(tail[i])) ++i;
    const std::size_t n = i - from;
    if (n == 0 || n > 9 || tail[i - 1] == '0') return 0;
    std::int32_t v = static_cast<std::int32_t>(digits(tail, from, n));
    for (std::size_t k = n; k < 9; ++k) v *= 10;
    nsec = v;
  }
  if (tail.size() - i != 6) return 0;
  const char sign = tail[i];
  if ((sign != '+' && sign != '-') || !isDigit(tail[i + 1]) || !isDigit(tail[i + 2]) ||
      tail[i + 3] != ':' || !isDigit(tail[i + 4]) || !isDigit(tail[i + 5])) {
    return 0;
  }
  const unsigned h = digits(tail, i + 1, 2);
  const unsigned m = digits(tail, i + 4, 2);
  if (h >= 24 || m >= 60) return 0;
  offset = static_cast<std::int32_t>(h * 3600 + m * 60);
  if (sign == '-') {
    if (offset == 0) return 0;
    offset = -offset;
  }
  return tail.size();
}

void checkStored(std::string_view input) {
  const base::Time t = base::parseStored(input);
  if (sameTime(t, base::Time{})) return;  // fits no layout (or names the unset time)
  checkWellFormed(t, input);
  if ((t.offset == 0) != (t.zone != nullptr)) fail("zone and offset disagree", input, show(t));
  if (t.zone != nullptr && std::strcmp(t.zone, "UTC") != 0) fail("zone not UTC", input, show(t));

  const std::string written = base::formatStored(t);
  const base::Time back = base::parseStored(written);
  if (!sameTime(back, t)) fail("stored form does not read back", input, written + " " + show(back));

  // A canonical text is the written form itself.
  std::string_view text = input;
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  if (!hasDateClock(text, ' ')) return;
  std::int32_t offset = 0, nsec = 0;
  if (canonicalTail(text.substr(19), offset, nsec) == 0) return;
  if (written != text) fail("canonical text not written back as read", input, written);
  std::int64_t sec = 0;
  if (!libcSeconds(text, offset, sec))
    fail("read a date the calendar does not have", input, show(t));
  if (t.sec != sec || t.nsec != nsec || t.offset != offset) {
    fail("disagrees with the C library", input, show(t) + " libc sec=" + std::to_string(sec));
  }
}

// After the seconds: "Z" or "+hh:mm" (not zero), optionally after a
// fraction of one to nine digits without a trailing zero.
bool isCanonicalRfc3339Tail(std::string_view tail) {
  if (!tail.empty() && tail[0] == '.') {
    std::size_t n = 1;
    while (n < tail.size() && isDigit(tail[n])) ++n;
    if (n == 1 || n > 10 || tail[n - 1] == '0') return false;
    tail.remove_prefix(n);
  }
  if (tail == "Z") return true;
  return tail.size() == 6 && tail.substr(1) != "00:00";
}

void checkRfc3339(std::string_view input) {
  const auto t = base::parseRfc3339(input);
  if (!t) return;
  checkWellFormed(*t, input);
  std::string written;
  base::appendJson(written, *t);
  const auto back = base::parseRfc3339(written);
  if (!back || back->sec != t->sec || back->nsec != t->nsec || back->offset != t->offset) {
    fail("RFC 3339 form does not read back", input, written);
  }
  if (!hasDateClock(input, 'T')) fail("read a text that is not RFC 3339", input, show(*t));
  std::int64_t sec = 0;
  if (!libcSeconds(input, t->offset, sec) || sec != t->sec) {
    fail("RFC 3339 disagrees with the C library", input, show(*t));
  }
  // Canonical: the trimmed fraction and "Z" for UTC, as written.
  if (isCanonicalRfc3339Tail(input.substr(19)) && written != input) {
    fail("canonical RFC 3339 text not written back", input, written);
  }
}

void checkInteger(const std::uint8_t* data, std::size_t size, std::string_view input) {
  if (size < 8) return;
  std::int64_t v;
  std::memcpy(&v, data, sizeof v);
  const base::Time t = base::fromStoredInteger(v);
  checkWellFormed(t, input);
  if (t.offset != 0) fail("stored integer not in UTC", input, show(t));
  constexpr std::int64_t kBound = 1'000'000'000'000;
  const __int128 back = static_cast<__int128>(t.sec) * 1000 + t.nsec / 1'000'000;
  if (v >= -kBound && v <= kBound) {
    if (t.sec != v || t.nsec != 0) fail("seconds not read as seconds", input, show(t));
  } else if (back != v || t.nsec % 1'000'000 != 0) {
    fail("milliseconds not read as milliseconds", input, show(t));
  }
  // Every instant can be written; those of four-digit years read back.
  const std::string written = base::formatStored(t);
  std::string json;
  base::appendJson(json, t);
  (void)base::formatPrint(t);
  (void)base::formatStatementArg(t);
  constexpr std::int64_t kYear0 = -62167219200;      // 0000-01-01T00:00:00Z
  constexpr std::int64_t kYear10000 = 253402300800;  // 10000-01-01T00:00:00Z
  if (t.sec >= kYear0 && t.sec < kYear10000 && !t.isZero()) {
    if (!sameTime(base::parseStored(written), t))
      fail("integer time does not read back", input, written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A fixed zone, so that a finding reproduces on any machine.
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkStored(input);
  checkRfc3339(input);
  checkInteger(data, size, input);
  return 0;
}
