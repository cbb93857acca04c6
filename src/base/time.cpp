/*
 * Reads the system clock, writes times and durations as text, and parses stored and RFC 3339 text.
 * A time is kept as UTC seconds and nanoseconds beside an offset in seconds and a zone name that
 * may be null. The formatters add the offset, split the sum into calendar fields and append these
 * piece by piece; the parsers go the other way, checking the fields' ranges before they subtract
 * the offset. The zone lookup and the log prefix are cached per thread, so those caches need no
 * lock.
 */
#include "base/time.hpp"

#include "base/calendar.hpp"

#include <time.h>

#include <cstring>

namespace base {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

struct Fields {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// Division truncates toward zero, so a negative remainder is moved into the day before: -1 gives
// day -1 and 86399 seconds, which is 1969-12-31 23:59:59.
Fields fieldsOf(std::int64_t localSec) {
  std::int64_t days = localSec / kSecondsPerDay;
  std::int64_t rem = localSec % kSecondsPerDay;
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  const Civil date = civilFromDays(days);
  Fields f{};
  f.year = date.year;
  f.month = date.month;
  f.day = date.day;
  const auto r = static_cast<unsigned>(rem);
  f.hour = r / 3600;
  f.minute = r / 60 % 60;
  f.second = r % 60;
  return f;
}

Fields fieldsOf(const Time& t) { return fieldsOf(t.sec + t.offset); }

void put2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Pads to at least four digits and keeps longer years whole: 33 gives "0033", -5 gives "-0005".
// The digits are collected lowest first, then appended in reverse.
void putYear(std::string& out, std::int64_t y) {
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + y % 10);
    y /= 10;
  } while (y > 0);
  for (int i = n; i < 4; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

void putDate(std::string& out, const Fields& f, char sep) {
  putYear(out, f.year);
  out.push_back(sep);
  put2(out, f.month);
  out.push_back(sep);
  put2(out, f.day);
}

void putClock(std::string& out, const Fields& f) {
  put2(out, f.hour);
  out.push_back(':');
  put2(out, f.minute);
  out.push_back(':');
  put2(out, f.second);
}

// ".5", ".123456789"; nothing for a zero fraction. `digits` leading digits of
// the nine are kept (truncated), then trailing zeros dropped.
void putFraction(std::string& out, std::int32_t nsec, int digits = 9) {
  // All nine places are filled, so leading zeros survive: 5,000,000 ns gives "005000000" and is
  // written ".005". With `digits` 3, 400,000 ns leaves only zeros and nothing is written.
  char buf[9];
  auto v = static_cast<std::uint32_t>(nsec);
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int end = digits;
  while (end > 0 && buf[end - 1] == '0') --end;
  if (end == 0) return;
  out.push_back('.');
  out.append(buf, static_cast<std::size_t>(end));
}

// "+09:00" / "-0530": sign, hours, optional colon, minutes.
void putOffset(std::string& out, std::int32_t offset, bool colon) {
  // Seconds within the offset are dropped. The sign is taken off before the split, so that both
  // parts are positive: -19800 gives -330 minutes, then "-05:30".
  std::int32_t minutes = offset / 60;
  if (minutes < 0) {
    out.push_back('-');
    minutes = -minutes;
  } else {
    out.push_back('+');
  }
  put2(out, static_cast<unsigned>(minutes / 60));
  if (colon) out.push_back(':');
  put2(out, static_cast<unsigned>(minutes % 60));
}

// localtime_r need not read the zone settings itself, so they are loaded before its first use; the
// static makes that happen once, even when threads race here.
void ensureTzset() {
  static const bool done = [] {
    ::tzset();
    return true;
  }();
  (void)done;
}

// The local zone's name when its offset at `sec` is `offset`, else nullptr.
const char* localZoneNameFor(std::int64_t sec, std::int32_t offset) {
  ensureTzset();
  const auto tt = static_cast<time_t>(sec);
  struct tm tm {};
  if (::localtime_r(&tt, &tm) == nullptr) return nullptr;
  // The offset is compared at that very second, so a zone with summer time gives its summer or
  // winter name, or none when the text's offset does not fit the season.
  if (tm.tm_gmtoff != offset) return nullptr;
  return tm.tm_zone;
}

// A cursor over the text being parsed.
struct Scanner {
  // A call that fails may already have moved past some characters, so the callers give up on the
  // scanner instead of trying another form at the same place.
  std::string_view s;
  std::size_t i = 0;

  bool atEnd() const { return i == s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  bool isDigitAt(std::size_t k) const { return k < s.size() && s[k] >= '0' && s[k] <= '9'; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  // Exactly n digits.
  bool fixed(int n, unsigned& out) {
    unsigned v = 0;
    for (int k = 0; k < n; ++k) {
      if (!isDigitAt(i)) return false;
      v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    }
    out = v;
    return true;
  }
  // One or two digits.
  bool upTo2(unsigned& out) {
    // A third digit stays unread and fails the caller's next step: "123:" yields 12, then no colon
    // is found.
    if (!isDigitAt(i)) return false;
    unsigned v = static_cast<unsigned>(s[i++] - '0');
    if (isDigitAt(i)) v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    out = v;
    return true;
  }
  // Digits after a point: at least one, any number; the first nine count.
  bool fraction(std::int32_t& nsec) {
    if (!isDigitAt(i)) return false;
    std::int32_t v = 0;
    int n = 0;
    while (isDigitAt(i)) {
      if (n < 9) {
        v = v * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    // Scales a short fraction up to nanoseconds: "5" becomes 500,000,000.
    for (; n < 9; ++n) v *= 10;
    nsec = v;
    return true;
  }
  // "+hh:mm" / "-hh:mm".
  bool offset(std::int32_t& out) {
    if (!peek('+') && !peek('-')) return false;
    const bool negative = s[i++] == '-';
    unsigned h = 0, m = 0;
    if (!fixed(2, h) || !take(':') || !fixed(2, m)) return false;
    if (h >= 24 || m >= 60) return false;
    const auto v = static_cast<std::int32_t>(h * 3600 + m * 60);
    out = negative ? -v : v;
    return true;
  }
};

// Fields as read, before any range check; they are unsigned because the scanner takes no sign in
// front of them.
struct Parsed {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int32_t nsec = 0;
};

// The month is tested first because daysInMonth uses it as an index. The year decides on February:
// 2023-02-29 is refused, 2024-02-29 passes.
bool validDate(const Parsed& p) {
  return p.month >= 1 && p.month <= 12 && p.day >= 1 && p.day <= daysInMonth(p.year, p.month);
}

// Second 60 is refused, so text that names a leap second does not parse.
bool validClock(const Parsed& p) { return p.hour < 24 && p.minute < 60 && p.second < 60; }

// The fields are the local clock, hence the subtraction: 1970-01-01 09:00:00 at +09:00 gives 0.
std::int64_t utcSecondsOf(const Parsed& p, std::int32_t offset) {
  return daysFromCivil(p.year, p.month, p.day) * kSecondsPerDay + p.hour * 3600 + p.minute * 60 +
         p.second - offset;
}

bool scanDate(Scanner& sc, Parsed& p) {
  return sc.fixed(4, p.year) && sc.take('-') && sc.fixed(2, p.month) && sc.take('-') &&
         sc.fixed(2, p.day);
}

// One stored-text layout: the date, then (unless `clock` is 0) the separator
// and hh:mm, then with clock >= 2 :ss and an optional fraction, then with
// clock == 3 the offset. The whole text must be consumed.
bool tryLayout(std::string_view text, char sep, int clock, Parsed& p, std::int32_t& offset) {
  Scanner sc{text};
  // A layout tried before may have filled some fields before it failed, so each try starts from
  // zeros.
  p = Parsed{};
  offset = 0;
  if (!scanDate(sc, p)) return false;
  if (clock > 0) {
    if (!sc.take(sep) || !sc.upTo2(p.hour) || !sc.take(':') || !sc.fixed(2, p.minute)) {
      return false;
    }
    if (clock >= 2) {
      if (!sc.take(':') || !sc.fixed(2, p.second)) return false;
      // A point without a digit after it is left unread, and the offset scan or the end check then
      // refuses the text.
      if (sc.peek('.') && sc.isDigitAt(sc.i + 1)) {
        ++sc.i;
        sc.fraction(p.nsec);
      }
      if (clock == 3 && !sc.offset(offset)) return false;
    }
  }
  return sc.atEnd() && validDate(p) && validClock(p);
}

}  // namespace

// Compares how the times are held, not only the instant: the same moment at two offsets is
// unequal. Zone names are compared by their text, and a null name equals only another null.
bool Time::operator==(const Time& other) const {
  if (sec != other.sec || nsec != other.nsec || offset != other.offset) return false;
  if (zone == nullptr || other.zone == nullptr) return zone == other.zone;
  return std::strcmp(zone, other.zone) == 0;
}

Time now() {
  ensureTzset();
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  Time t;
  t.sec = ts.tv_sec;
  t.nsec = static_cast<std::int32_t>(ts.tv_nsec);
  // The zone's offset and name hold for a whole second: the zone rules are
  // looked up (under the C library's lock) once a second on each thread.
  struct Zone {
    std::int64_t sec = Time::kZeroSec;
    std::int32_t offset = 0;
    const char* name = "UTC";
  };
  thread_local Zone zone;
  // Another second, earlier or later, renews the entry, so a clock that is set back is handled
  // too.
  if (zone.sec != t.sec) {
    struct tm tm {};
    // On failure the time keeps its default offset and zone, and the cache is not touched, so the
    // next call looks again.
    if (::localtime_r(&ts.tv_sec, &tm) == nullptr) return t;
    zone = Zone{t.sec, static_cast<std::int32_t>(tm.tm_gmtoff), tm.tm_zone};
  }
  t.offset = zone.offset;
  t.zone = zone.name;
  return t;
}

// Brings `nsec` into 0..999,999,999 and carries the rest into the seconds: (0, -1) becomes second
// -1 with 999,999,999 ns.
Time fromUnix(std::int64_t sec, std::int32_t nsec) {
  Time t;
  t.sec = sec + nsec / 1'000'000'000;
  t.nsec = nsec % 1'000'000'000;
  if (t.nsec < 0) {
    t.nsec += 1'000'000'000;
    --t.sec;
  }
  t.offset = 0;
  t.zone = "UTC";
  return t;
}

// The offset is written even when zero ("+00:00"), which gives the form that scanStoredFast reads
// for years of four digits. The 35 bytes reserved are 19 for date and clock, 10 for a full
// fraction and 6 for the offset.
std::string formatStored(const Time& t) {
  std::string out;
  out.reserve(35);
  const Fields f = fieldsOf(t);
  putDate(out, f, '-');
  out.push_back(' ');
  putClock(out, f);
  putFraction(out, t.nsec);
  putOffset(out, t.offset, true);
  return out;
}

void appendJson(std::string& out, const Time& t) {
  const Fields f = fieldsOf(t);
  // Four-digit years bound the text at 35 characters, so it fits `buf`; other years vary in width
  // and take the slower path below, which writes the same layout.
  if (f.year >= 0 && f.year <= 9999) {
    // The usual case, composed in place and appended once.
    char buf[40];
    char* p = buf;
    const auto two = [&p](unsigned v) {
      *p++ = static_cast<char>('0' + v / 10 % 10);
      *p++ = static_cast<char>('0' + v % 10);
    };
    const auto year = static_cast<unsigned>(f.year);
    two(year / 100);
    two(year % 100);
    *p++ = '-';
    two(f.month);
    *p++ = '-';
    two(f.day);
    *p++ = 'T';
    two(f.hour);
    *p++ = ':';
    two(f.minute);
    *p++ = ':';
    two(f.second);
    // A nonzero value leaves at least one digit after trimming, so the point never stands alone.
    if (t.nsec != 0) {
      char digits[9];
      auto v = static_cast<std::uint32_t>(t.nsec);
      for (int i = 8; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + v % 10);
        v /= 10;
      }
      int end = 9;
      while (end > 0 && digits[end - 1] == '0') --end;
      *p++ = '.';
      std::memcpy(p, digits, static_cast<std::size_t>(end));
      p += end;
    }
    if (t.offset == 0) {
      *p++ = 'Z';
    } else {
      std::int32_t minutes = t.offset / 60;
      *p++ = minutes < 0 ? '-' : '+';
      if (minutes < 0) minutes = -minutes;
      two(static_cast<unsigned>(minutes / 60));
      *p++ = ':';
      two(static_cast<unsigned>(minutes % 60));
    }
    out.append(buf, static_cast<std::size_t>(p - buf));
    return;
  }
  putDate(out, f, '-');
  out.push_back('T');
  putClock(out, f);
  putFraction(out, t.nsec);
  if (t.offset == 0) {
    out.push_back('Z');
  } else {
    putOffset(out, t.offset, true);
  }
}

std::string formatPrint(const Time& t) {
  std::string out;
  out.reserve(48);
  const Fields f = fieldsOf(t);
  putDate(out, f, '-');
  out.push_back(' ');
  putClock(out, f);
  putFraction(out, t.nsec);
  out.push_back(' ');
  putOffset(out, t.offset, false);
  out.push_back(' ');
  // Without a name the offset stands in for it and appears twice, as in "+0900 +0900".
  if (t.zone != nullptr) {
    out.append(t.zone);
  } else {
    putOffset(out, t.offset, false);
  }
  return out;
}

void appendLogPrefix(std::string& out, const Time& t) {
  // Every line of a second shares its prefix: made once a second on each
  // thread.
  thread_local std::int64_t sec = Time::kZeroSec;
  thread_local std::int32_t offset = 0;
  thread_local std::string text;
  // The offset is part of the key because one second reads differently at two offsets; the empty
  // text covers a thread's first call.
  if (t.sec != sec || t.offset != offset || text.empty()) {
    text.clear();
    const Fields f = fieldsOf(t);
    putDate(text, f, '/');
    text.push_back(' ');
    putClock(text, f);
    text.push_back(' ');
    sec = t.sec;
    offset = t.offset;
  }
  out.append(text);
}

std::string formatLogPrefix(const Time& t) {
  std::string out;
  appendLogPrefix(out, t);
  return out;
}

// The fraction is cut off, not rounded.
std::string formatRfc3339Seconds(const Time& t) {
  std::string out;
  out.reserve(25);
  const Fields f = fieldsOf(t);
  putDate(out, f, '-');
  out.push_back('T');
  putClock(out, f);
  if (t.offset == 0) {
    out.push_back('Z');
  } else {
    putOffset(out, t.offset, true);
  }
  return out;
}

// The text carries no offset, only the clock at the time's own offset. Milliseconds are truncated:
// 999,900,000 ns gives ".999".
std::string formatStatementArg(const Time& t) {
  if (t.isZero()) return "0000-00-00 00:00:00";
  std::string out;
  out.reserve(23);
  const Fields f = fieldsOf(t);
  putDate(out, f, '-');
  out.push_back(' ');
  putClock(out, f);
  putFraction(out, t.nsec, 3);
  return out;
}

std::optional<Time> parseRfc3339(std::string_view text) {
  Scanner sc{text};
  Parsed p;
  if (!scanDate(sc, p) || !sc.take('T') || !sc.fixed(2, p.hour) || !sc.take(':') ||
      !sc.fixed(2, p.minute) || !sc.take(':') || !sc.fixed(2, p.second)) {
    return std::nullopt;
  }
  // Once a point is taken, at least one digit must follow.
  if (sc.take('.') && !sc.fraction(p.nsec)) return std::nullopt;
  std::int32_t offset = 0;
  const bool utc = sc.take('Z');
  if (!utc && !sc.offset(offset)) return std::nullopt;
  if (!sc.atEnd() || !validDate(p) || !validClock(p)) return std::nullopt;

  Time t;
  t.sec = utcSecondsOf(p, offset);
  t.nsec = p.nsec;
  t.offset = offset;
  // "Z" and "+00:00" give the same instant but not the same zone: only "Z" names UTC outright,
  // while an offset gets the local zone's name if that zone has it at this second, else null.
  t.zone = utc ? "UTC" : localZoneNameFor(t.sec, offset);
  return t;
}

namespace {

// The form this store writes, "2006-01-02 15:04:05[.fraction]+07:00", read
// without trying the layouts one by one; false for anything else.
bool scanStoredFast(std::string_view t, Parsed& p, std::int32_t& offset) {
  const auto num = [&](std::size_t at, std::size_t n, unsigned& out) {
    unsigned v = 0;
    for (std::size_t k = at; k < at + n; ++k) {
      const auto d = static_cast<unsigned>(t[k] - '0');
      // A character below '0' wraps round to a huge unsigned value, so one comparison refuses both
      // sides of the digit range.
      if (d > 9) return false;
      v = v * 10 + d;
    }
    out = v;
    return true;
  };
  // 25 is the length without a fraction, 19 for date and clock and 6 for the offset; testing it
  // first keeps the fixed positions within the text.
  if (t.size() < 25 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') {
    return false;
  }
  p = Parsed{};
  if (!num(0, 4, p.year) || !num(5, 2, p.month) || !num(8, 2, p.day) || !num(11, 2, p.hour) ||
      !num(14, 2, p.minute) || !num(17, 2, p.second)) {
    return false;
  }
  std::size_t i = 19;
  if (t[i] == '.') {
    std::size_t k = i + 1;
    std::int32_t v = 0;
    int n = 0;
    while (k < t.size() && t[k] >= '0' && t[k] <= '9') {
      if (n < 9) {
        v = v * 10 + (t[k] - '0');
        ++n;
      }
      ++k;
    }
    if (n == 0) return false;
    for (; n < 9; ++n) v *= 10;
    p.nsec = v;
    i = k;
  }
  // Exactly six characters must remain. The size is tested first, so that the reads at `i` and
  // beyond stay inside the text.
  if (t.size() != i + 6 || (t[i] != '+' && t[i] != '-') || t[i + 3] != ':') return false;
  unsigned h = 0, m = 0;
  if (!num(i + 1, 2, h) || !num(i + 4, 2, m) || h >= 24 || m >= 60) return false;
  const auto v = static_cast<std::int32_t>(h * 3600 + m * 60);
  offset = t[i] == '-' ? -v : v;
  return validDate(p) && validClock(p);
}

}  // namespace

Time parseStored(std::string_view text) {
  // Without its "Z", such text matches a layout that has no offset and so gets offset 0 and "UTC".
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  {
    Parsed p;
    std::int32_t offset = 0;
    // A refusal here is not final: "2024-01-02 7:04:05+09:00", with its one-digit hour, still
    // matches a layout below.
    if (scanStoredFast(text, p, offset)) {
      Time t;
      t.sec = utcSecondsOf(p, offset);
      t.nsec = p.nsec;
      t.offset = offset;
      t.zone = offset == 0 ? "UTC" : nullptr;
      return t;
    }
  }
  // Clock depth per layout: 3 = seconds and offset, 2 = seconds, 1 = minutes,
  // 0 = the date alone; each with a space, then with T.
  static constexpr struct {
    char sep;
    int clock;
  } kLayouts[] = {{' ', 3}, {'T', 3}, {' ', 2}, {'T', 2}, {' ', 2},
                  {'T', 2}, {' ', 1}, {'T', 1}, {' ', 0}};
  Parsed p;
  std::int32_t offset = 0;
  for (const auto& layout : kLayouts) {
    if (!tryLayout(text, layout.sep, layout.clock, p, offset)) continue;
    Time t;
    t.sec = utcSecondsOf(p, offset);
    t.nsec = p.nsec;
    t.offset = offset;
    t.zone = offset == 0 ? "UTC" : nullptr;
    return t;
  }
  // Text that fits no layout gives a default Time; no error is reported.
  return Time{};
}

// Values up to 10^12 either side of zero are seconds, larger ones milliseconds: 1,700,000,000 and
// 1,700,000,000,123 fall in the same second, the latter with 123 ms.
Time fromStoredInteger(std::int64_t value) {
  constexpr std::int64_t kBound = 1'000'000'000'000;
  if (value >= -kBound && value <= kBound) return fromUnix(value);
  std::int64_t sec = value / 1000;
  std::int64_t ms = value % 1000;
  if (ms < 0) {
    ms += 1000;
    --sec;
  }
  return fromUnix(sec, static_cast<std::int32_t>(ms * 1'000'000));
}

std::string formatDuration(std::int64_t nanoseconds) {
  char buf[kDurationLength];
  return std::string(buf, formatDuration(nanoseconds, buf));
}

// Returns the length and writes no terminator; kDurationLength bytes at `out` are enough for any
// value.
std::size_t formatDuration(std::int64_t nanoseconds, char* out) {
  // Built backwards from the least significant unit into a fixed buffer.
  char buf[kDurationLength];
  int w = sizeof buf;
  const bool negative = nanoseconds < 0;
  // Negated as unsigned, since the smallest 64-bit value has no positive signed counterpart.
  std::uint64_t u = negative ? ~static_cast<std::uint64_t>(nanoseconds) + 1
                             : static_cast<std::uint64_t>(nanoseconds);

  auto putInt = [&](std::uint64_t v) {
    do {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
  };
  // Writes the low `prec` digits of v as a trimmed fraction and returns v
  // without them.
  auto putFrac = [&](std::uint64_t v, int prec) {
    // Stays false through the trailing zeros, so they are skipped: 1500 with `prec` 3 writes ".5"
    // and returns 1, giving "1.5" in microseconds.
    bool print = false;
    for (int k = 0; k < prec; ++k) {
      const auto digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };

  if (u < 1'000'000'000) {
    if (u == 0) {
      out[0] = '0';
      out[1] = 's';
      return 2;
    }
    buf[--w] = 's';
    if (u < 1'000) {
      buf[--w] = 'n';
      putInt(u);
    } else if (u < 1'000'000) {
      // U+00B5 MICRO SIGN in UTF-8.
      buf[--w] = static_cast<char>(0xB5);
      // The lead byte is stored second because the buffer fills from its end.
      buf[--w] = static_cast<char>(0xC2);
      putInt(putFrac(u, 3));
    } else {
      buf[--w] = 'm';
      putInt(putFrac(u, 6));
    }
  } else {
    buf[--w] = 's';
    // For 3,661,500,000,000 ns this writes ".5" and leaves 3661 seconds, which become "1h1m1.5s".
    u = putFrac(u, 9);
    putInt(u % 60);
    u /= 60;
    // Larger units are left out when zero, but smaller ones are kept: an hour is "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      putInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        putInt(u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  const std::size_t length = sizeof buf - static_cast<std::size_t>(w);
  std::memcpy(out, buf + w, length);
  return length;
}

}  // namespace base
