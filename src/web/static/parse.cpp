// Range headers and HTTP dates: pure functions over header text.

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "base/ascii.hpp"
#include "base/calendar.hpp"
#include "web/static/files.hpp"

namespace web {

namespace {

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A non-empty run of decimal digits, saturating at the largest int64.
std::optional<std::int64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tests before multiplying, so the product cannot overflow. Once saturated, the value stays at
    // the maximum, and further characters are still checked to be digits.
    value = value > (kMaxInt64 - digit) / 10 ? kMaxInt64 : value * 10 + digit;
  }
  return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// The index is zero-based: parsing adds 1 to get the month number and formatting subtracts it
// again.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the date text; every step fails once anything is off.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  // A failed literal, number or name consumes nothing, which lets the asctime branch try for a
  // second space and carry on. A failed clock may have consumed part of the text.
  bool literal(std::string_view s) {
    if (!rest_.starts_with(s)) return false;
    rest_.remove_prefix(s.size());
    return true;
  }
  // Exactly `width` digits.
  bool number(std::size_t width, unsigned& out) {
    if (rest_.size() < width) return false;
    unsigned v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      char c = rest_[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    rest_.remove_prefix(width);
    out = v;
    return true;
  }
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, unsigned& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (rest_.size() >= names[i].size() &&
          base::equalsIgnoreCase(rest_.substr(0, names[i].size()), names[i])) {
        rest_.remove_prefix(names[i].size());
        index = static_cast<unsigned>(i);
        return true;
      }
    }
    return false;
  }
  bool clock(unsigned& h, unsigned& m, unsigned& s) {
    return number(2, h) && literal(":") && number(2, m) && literal(":") && number(2, s);
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Rejects dates that do not exist, such as 30 Feb, and a seconds value of 60. For 6 Nov 1994
// 08:49:37, 9075 days times 86400 plus 31777 seconds gives 784111777.
std::optional<std::int64_t> toUnix(std::int64_t year, unsigned month, unsigned day, unsigned h,
                                   unsigned m, unsigned s) {
  if (month < 1 || month > 12 || day < 1 || day > base::daysInMonth(year, month))
    return std::nullopt;
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  return base::daysFromCivil(year, month, day) * 86400 + h * 3600 + m * 60 + s;
}

}  // namespace

RangeRequest parseRange(std::string_view header, std::int64_t size) {
  RangeRequest result;
  if (header.empty()) return result;
  std::size_t eq = header.find('=');
  // Without "=" the whole header is taken as the unit: "items=0-5" is left as Whole, while a bare
  // "bytes" is Invalid.
  if (!base::equalsIgnoreCase(trimSpace(header.substr(0, eq)), "bytes")) return result;
  if (eq == std::string_view::npos) {
    result.kind = RangeRequest::Kind::Invalid;
    return result;
  }
  std::string_view set = header.substr(eq + 1);
  bool sawElement = false;
  // Too many parts, or parts longer together than the content, cost more
  // than the content itself: such a header is ignored.
  bool ignored = false;
  std::int64_t total = 0;
  auto keep = [&](ByteRange r) {
    // Parsing continues after the header is to be ignored, so a malformed element further on still
    // makes it Invalid.
    if (ignored) return;
    // Comparing with what is left avoids overflowing the sum. For a size of 1000, "0-599,500-999"
    // keeps 600 bytes, and the next 500 exceed the remaining 400, so the header is ignored.
    if (result.ranges.size() == kMaxRanges || r.length > size - total) {
      ignored = true;
      return;
    }
    total += r.length;
    result.ranges.push_back(r);
  };
  while (true) {
    std::size_t comma = set.find(',');
    std::string_view element = trimSpace(set.substr(0, comma));
    // Empty elements are skipped: "bytes=,0-4" holds one range, but "bytes=," holds none and ends
    // as Invalid.
    if (!element.empty()) {
      sawElement = true;
      std::size_t dash = element.find('-');
      if (dash == std::string_view::npos) {
        result.kind = RangeRequest::Kind::Invalid;
        result.ranges.clear();
        return result;
      }
      std::string_view first = trimSpace(element.substr(0, dash));
      std::string_view last = trimSpace(element.substr(dash + 1));
      // An open end such as "500-" becomes the largest number and is cut to the content below. For
      // a suffix the same value means a missing count, which is why last is tested again.
      auto end = last.empty() ? std::optional<std::int64_t>(kMaxInt64) : parseDigits(last);
      if (first.empty()) {
        // A suffix: the last N bytes.
        if (last.empty() || !end) {
          result.kind = RangeRequest::Kind::Invalid;
          result.ranges.clear();
          return result;
        }
        // With a size of 300, "-500" gives start 0 and length 300. "-0" is well formed but keeps
        // nothing, so alone it ends as Unsatisfiable.
        std::int64_t n = std::min(*end, size);
        if (n > 0) keep({size - n, n});
      } else {
        auto start = parseDigits(first);
        if (!start || !end || *end < *start) {
          result.kind = RangeRequest::Kind::Invalid;
          result.ranges.clear();
          return result;
        }
        if (*start < size) {
          // Both ends are inclusive: for a size of 1000, "900-2000" stops at 999 and has length
          // 100.
          std::int64_t stop = std::min(*end, size - 1);
          keep({*start, stop - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (!sawElement) {
    result.kind = RangeRequest::Kind::Invalid;
  } else if (ignored) {
    // The kind is still Whole here, and the ranges kept so far are dropped to agree with it.
    result.ranges.clear();
  } else {
    result.kind =
        result.ranges.empty() ? RangeRequest::Kind::Unsatisfiable : RangeRequest::Kind::Ranges;
  }
  return result;
}

// Tries the three forms in turn, each with a fresh Scanner because a failed attempt may have
// consumed text. The weekday must be a known name but is not compared with the date.
std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  unsigned wday = 0, day = 0, month = 0, h = 0, m = 0, s = 0, y = 0;
  {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    Scanner in(text);
    if (in.name(kShortDays, wday) && in.literal(", ") && in.number(2, day) && in.literal(" ") &&
        in.name(kMonths, month) && in.literal(" ") && in.number(4, y) && in.literal(" ") &&
        in.clock(h, m, s) && in.literal(" GMT") && in.done()) {
      return toUnix(y, month + 1, day, h, m, s);
    }
  }
  {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; the two-digit year below 70
    // is read as 20YY.
    Scanner in(text);
    if (in.name(kLongDays, wday) && in.literal(", ") && in.number(2, day) && in.literal("-") &&
        in.name(kMonths, month) && in.literal("-") && in.number(2, y) && in.literal(" ") &&
        in.clock(h, m, s) && in.literal(" GMT") && in.done()) {
      // 94 is read as 1994 and 37 as 2037.
      return toUnix(y < 70 ? 2000 + y : 1900 + y, month + 1, day, h, m, s);
    }
  }
  {
    // asctime: "Sun Nov  6 08:49:37 1994"
    Scanner in(text);
    if (in.name(kShortDays, wday) && in.literal(" ") && in.name(kMonths, month) &&
        in.literal(" ")) {
      // A day below 10 is padded with a space, so a second space means one digit follows: "Nov  6"
      // against "Nov 16".
      bool dayOk = in.literal(" ") ? in.number(1, day) : in.number(2, day);
      if (dayOk && in.literal(" ") && in.clock(h, m, s) && in.literal(" ") && in.number(4, y) &&
          in.done()) {
        return toUnix(y, month + 1, day, h, m, s);
      }
    }
  }
  return std::nullopt;
}

std::string formatHttpDate(std::int64_t unixSeconds) {
  std::int64_t days = unixSeconds / 86400;
  std::int64_t secs = unixSeconds % 86400;
  // Division rounds toward zero, so times before 1970 need a step back: -1 gives day 0 and second
  // -1, corrected to day -1 and second 86399, which is 23:59:59 on 31 Dec 1969.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  base::Civil date = base::civilFromDays(days);
  // The remainder lies between -6 and 6, and adding 11, which is 4 for Thursday plus 7, keeps the
  // sum positive. Day 0 gives 4, Thu; day -1 gives 3, Wed.
  auto wday = static_cast<std::size_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT",
                        kShortDays[wday].data(), date.day, kMonths[date.month - 1].data(),
                        static_cast<long long>(date.year), static_cast<int>(secs / 3600),
                        static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace web
