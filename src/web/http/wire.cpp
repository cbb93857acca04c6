/*
 * Reads and writes the small text pieces of HTTP/1 messages: status phrases, dates, request
 * targets, header lists, fields and numbers. Most functions are independent and keep no state;
 * parsed views point into the caller's text, and the list readers add to a result that the caller
 * starts fresh. HeadScanner is the exception: it follows a request head across several reads,
 * remembers the offset of the first undecided line, and alters the buffer in place where a
 * connection field's value is no plain token list. It must be reset() before each new head.
 */
#include "web/http/wire.hpp"
#include "base/ascii.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace web::wire {

// An unlisted status gives an empty view, so a caller has to cope with a missing phrase. The texts
// are literals and outlive any use.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

namespace {

// Indexed by tm_wday, where Sunday is 0. Fixed tables are used because HTTP dates are in English
// whatever the locale, which strftime would follow.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::size_t kDateLength = 29;

// Writes two digits with a leading zero, 6 as "06". Meant for 0 to 99: higher digits are dropped,
// so 107 would give "07".
void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Fills exactly kDateLength bytes and adds no terminating zero, so `out` must have room for 29.
// The offsets are fixed because each part has a fixed width.
void formatInto(std::time_t t, char* out) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  const char* day = kDays[static_cast<std::size_t>(tm.tm_wday) % 7];
  const char* month = kMonths[static_cast<std::size_t>(tm.tm_mon) % 12];
  const int year = tm.tm_year + 1900;
  out[0] = day[0], out[1] = day[1], out[2] = day[2], out[3] = ',', out[4] = ' ';
  put2(out + 5, tm.tm_mday);
  out[7] = ' ';
  out[8] = month[0], out[9] = month[1], out[10] = month[2], out[11] = ' ';
  // The year goes out as two pairs: 1994 gives 19 and 94.
  put2(out + 12, year / 100);
  put2(out + 14, year % 100);
  out[16] = ' ';
  put2(out + 17, tm.tm_hour);
  out[19] = ':';
  put2(out + 20, tm.tm_min);
  out[22] = ':';
  put2(out + 23, tm.tm_sec);
  out[25] = ' ', out[26] = 'G', out[27] = 'M', out[28] = 'T';
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything but a hex digit, so callers must test the sign before combining two
// digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The token characters of RFC 9110: visible ASCII but the delimiters.
constexpr auto kTokenChars = [] {
  // Built at compile time, with one entry per byte value. Control bytes, space and everything from
  // 0x7f up stay false.
  std::array<bool, 256> table{};
  for (int c = 0x21; c < 0x7f; ++c) table[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("()<>@,;:\\\"/[]?={}")) {
    table[static_cast<unsigned char>(c)] = false;
  }
  return table;
}();

// Takes an unsigned char because a negative char would index outside the table.
bool isTokenChar(unsigned char c) { return kTokenChars[c]; }

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// 0: the line is no Connection or Proxy-Connection field; the name's length
// when it is; npos when too little of it has arrived to tell.
std::size_t connectionNameLength(const char* line, std::size_t size) {
  for (const std::string_view name :
       {std::string_view("connection:"), std::string_view("proxy-connection:")}) {
    // Only the bytes that have arrived are compared. "Con" matches so far and gives npos,
    // "Connection:" gives 10 (the colon is not counted), and "Host:" gives 0.
    const std::size_t n = std::min(size, name.size());
    if (base::equalsIgnoreCase(std::string_view(line, n), name.substr(0, n))) {
      return n == name.size() ? name.size() - 1 : std::string_view::npos;
    }
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string formatHttpDate(std::time_t t) {
  std::string out(kDateLength, ' ');
  formatInto(t, out.data());
  return out;
}

// The view points at this thread's own buffer, which a call in a later second overwrites, so copy
// it to keep it. Being per thread, the cache needs no lock, and the text is formatted at most once
// for each new second seen.
std::string_view currentHttpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[kDateLength];
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    formatInto(now, cached);
    cachedSecond = now;
  }
  return {cached, kDateLength};
}

bool splitTarget(std::string_view target, std::string_view method, Target& out) {
  out = Target{};
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest == "*") {
    out.path = rest;
    return true;
  }
  if (rest.front() != '/') {
    // absolute-form: scheme "://" authority path
    std::size_t i = 0;
    if (isAlpha(rest[0])) {
      i = 1;
      while (i < rest.size() && (isAlpha(rest[i]) || isDigit(rest[i]) || rest[i] == '+' ||
                                 rest[i] == '-' || rest[i] == '.')) {
        ++i;
      }
    }
    // Without a scheme only CONNECT is accepted. Its "host:443" form returns true with path and
    // query left empty, so the caller must take the authority from the target itself.
    if (i == 0 || rest.substr(i, 3) != "://") return method == "CONNECT";
    rest.remove_prefix(i + 3);
    const std::size_t end = rest.find_first_of("/?");
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  const std::size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    out.path = rest;
  } else {
    out.path = rest.substr(0, q);
    out.query = rest.substr(q + 1);
    // Tells "/a?" from "/a", as both have an empty query. Only the first '?' splits; later ones
    // belong to the query.
    out.hasQuery = true;
  }
  return true;
}

// Decodes once, left to right: "%2541" becomes "%41" and is not decoded again. An escaped slash or
// zero byte comes out as that byte, and '+' stays as it is. On failure `out` may hold the part
// decoded so far.
bool decodePath(std::string_view encoded, std::string& out) {
  // Most paths hold no escape: one copy.
  if (encoded.find('%') == std::string_view::npos) {
    out.assign(encoded);
    return true;
  }
  out.clear();
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Both digits must be there: in "a%2" the escape starts at 1, and 1 + 2 reaches the size 3, so
    // it fails.
    if (i + 2 >= encoded.size()) return false;
    const int hi = hexValue(encoded[i + 1]);
    const int lo = hexValue(encoded[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Compares whole elements, so "upgrade" is found in "keep-alive, Upgrade" but not in "upgraded".
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (base::equalsIgnoreCase(trimSpace(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Accepts tokens separated by commas, with empty elements allowed, so an empty value passes. Line
// ends count as space because HeadScanner passes the raw value with its folds and final CRLF.
// "close, keep-alive" passes; "keep alive" and "close;x" do not.
bool isTokenList(std::string_view value) {
  enum { kBefore, kInToken, kAfter } state = kBefore;
  for (const char c : value) {
    if (isTokenChar(static_cast<unsigned char>(c))) {
      if (state == kAfter) return false;  // two tokens without a comma
      state = kInToken;
    } else if (c == ',') {
      state = kBefore;
    } else if (isSpace(c) || c == '\r' || c == '\n') {
      if (state == kInToken) state = kAfter;
    } else {
      return false;
    }
  }
  return true;
}

// Adds to the counts, so several fields can be read into one result. "gzip, , chunked" adds 2 to
// `all` and 1 to `chunked`; an element with parameters counts in `all` alone.
void readCodings(std::string_view value, Codings& out) {
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view element = trimSpace(value.substr(0, comma));
    if (!element.empty()) {
      ++out.all;
      if (base::equalsIgnoreCase(element, "chunked")) ++out.chunked;
    }
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

void readConnectionOptions(std::string_view value, ConnectionOptions& out) {
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view element = trimSpace(value.substr(0, comma));
    // Length of the token that the element begins with. "close" counts even when something follows
    // it, as in "close;x", while "keep-alive" must be the whole element.
    std::size_t n = 0;
    while (n < element.size() && isTokenChar(static_cast<unsigned char>(element[n]))) ++n;
    const std::string_view token = element.substr(0, n);
    if (base::equalsIgnoreCase(token, "close")) out.close = true;
    if (n == element.size() && base::equalsIgnoreCase(token, "keep-alive")) out.keepAlive = true;
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// Needed between heads: once complete_ is set, scan() returns at once.
void HeadScanner::reset() {
  next_ = 0;
  complete_ = false;
  renamed_.clear();
}

// `data` holds the bytes from offset `base` of the head onward. Call it again as more arrive:
// next_ is an offset from the head's start, so it stays valid when the buffer's front is dropped.
// With next_ 120 and `base` 100, work resumes at data[20].
void HeadScanner::scan(char* data, std::size_t size, std::size_t base) {
  if (complete_) return;
  // The parser takes whole fields only, so it never gets past next_.
  std::size_t pos = next_ > base ? next_ - base : 0;
  const auto lineEnd = [&](std::size_t from) -> std::size_t {
    const void* lf = std::memchr(data + from, '\n', size - from);
    return lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1
              : std::string_view::npos;
  };
  while (pos < size) {
    next_ = base + pos;
    // The line at offset 0 is the request line and is skipped unread, even if it looks like a
    // field or is blank.
    if (next_ > 0) {  // a field line, or the end of the block
      if (data[pos] == '\r' && pos + 1 < size && data[pos + 1] == '\n') {
        complete_ = true;
        next_ += 2;
        return;
      }
      const std::size_t nameLength = connectionNameLength(data + pos, size - pos);
      // next_ still marks the start of this line, so the next call looks at it again in full.
      if (nameLength == std::string_view::npos) return;
      if (nameLength > 0) {
        // The field ends at the first line end not followed by a space or
        // tab (folded lines go on).
        std::size_t end = pos;
        do {
          end = lineEnd(end);
          // When the data stops right after the line end, the next byte could still be a fold, so
          // the field is not judged yet.
          if (end == std::string_view::npos || end == size) return;
        } while (isSpace(data[end]));
        const std::size_t valueStart = pos + nameLength + 1;
        if (!isTokenList(std::string_view(data + valueStart, end - valueStart))) {
          // The offset and first letter are recorded so that the real name can be recovered. '~'
          // is itself a token character, so the altered name keeps valid syntax and its length,
          // but no longer reads as a connection field.
          renamed_.push_back({next_, data[pos]});
          data[pos] = '~';
        }
        pos = end;
        continue;
      }
    }
    // Other lines are passed over one by one; a fold of another field is simply one more line
    // here.
    pos = lineEnd(pos);
    if (pos == std::string_view::npos) return;
  }
  // Every line so far was whole, so the next call starts right after them.
  next_ = base + pos;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A name that is no token drops the field without notice. `value` must not point into `out`, since
// the resize may move its storage.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  if (!isToken(name)) return;
  const std::size_t start = out.size();
  // The 4 extra bytes are ": " and the CRLF.
  out.resize(start + name.size() + value.size() + 4);
  char* p = out.data() + start;
  p = std::copy(name.begin(), name.end(), p);
  *p++ = ':';
  *p++ = ' ';
  p = std::copy(value.begin(), value.end(), p);
  if (std::memchr(value.data(), '\r', value.size()) != nullptr ||
      std::memchr(value.data(), '\n', value.size()) != nullptr) {
    // A line end inside the value would start a new field, so each such byte becomes a space:
    // "a\r\nb" goes out as "a  b".
    std::replace_if(
        p - value.size(), p, [](char c) { return c == '\r' || c == '\n'; }, ' ');
  }
  *p++ = '\r';
  *p = '\n';
}

void appendDecimal(std::string& out, unsigned long long n) {
  // The largest 64-bit number has 20 digits, so the conversion fits and its error code needs no
  // check.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, result.ptr);
}

// The whole text must be digits: a sign, a space or a trailing letter as in "12a" gives nullopt,
// and so does a number of 2^64 or more. Leading zeros are accepted.
std::optional<std::uint64_t> parseDecimal(std::string_view text) {
  std::uint64_t n = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace web::wire
