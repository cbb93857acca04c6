#pragma once

// Small pieces of the HTTP wire format used by the server, kept apart so that
// they can be tested on their own. Private to the http room.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"

namespace web::wire {

// The standard reason phrase of `status`; empty for a code without one.
std::string_view reasonPhrase(int status);

// Statuses whose answers never carry a body.
inline bool statusAllowsBody(int status) {
  return !(status < 200 || status == 204 || status == 304);
}

// `t` as an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::time_t t);
// The current time as an HTTP date, formatted at most once per second on
// each thread. The text stays valid until the next call on this thread.
std::string_view currentHttpDate();

// The parts of a request target. `path` is still percent-encoded.
struct Target {
  std::string_view path;
  std::string_view query;
  bool hasQuery = false;
};
// Splits an origin-form ("/p?q"), absolute-form ("http://h/p?q") or
// asterisk-form ("*") target; an authority-form target ("host:port") only
// for CONNECT, with an empty path. False for any other target.
bool splitTarget(std::string_view target, std::string_view method, Target& out);

// Decodes the %XX escapes of a path into `out`; false on an invalid escape.
bool decodePath(std::string_view encoded, std::string& out);

// `list` (a comma-separated header value) holds `token`, ignoring ASCII case.
bool hasToken(std::string_view list, std::string_view token);

// `value`, as it stands on the wire (folded lines included), is a
// comma-separated list of tokens; empty elements and spaces around them allowed.
bool isTokenList(std::string_view value);

// What a Connection value asks of the connection, read leniently: an element
// counts as "close" by the token it starts with ("close;x" too), but as
// "keep-alive" only when it is that token alone. Doubtful text can end a
// connection, never keep one. Results are or-ed into `out`.
struct ConnectionOptions {
  bool close = false;
  bool keepAlive = false;
};
void readConnectionOptions(std::string_view value, ConnectionOptions& out);

// The transfer codings a Transfer-Encoding value lists (an empty list
// element is none, RFC 9110 5.6.1), added to `out`.
struct Codings {
  std::size_t all = 0;
  std::size_t chunked = 0;
};
void readCodings(std::string_view value, Codings& out);

// Reads a request's header block as its bytes arrive and renames in place
// every Connection or Proxy-Connection field whose value is not a clean token
// list: its first byte becomes '~', so that the parser, which refuses such a
// value, takes it for a field of no meaning. Fields with clean values are
// left to the parser.
class HeadScanner {
 public:
  struct Renamed {
    std::size_t offset;  // of the field's first byte, counted from the head's start
    char first;          // the byte it had
  };

  void reset();
  // `data` holds the head from offset `base` on, as far as it has arrived;
  // the bytes before `base` were parsed and are gone. Judges every field
  // that has arrived whole, with the byte after it (a folded line may follow):
  // just what the parser needs before it takes a field.
  void scan(char* data, std::size_t size, std::size_t base);
  // The empty line that ends the block has been seen.
  bool complete() const { return complete_; }
  // In the order of the head.
  const std::vector<Renamed>& renamed() const { return renamed_; }

 private:
  std::size_t next_ = 0;  // offset of the first line not judged yet
  bool complete_ = false;
  std::vector<Renamed> renamed_;
};

// ASCII case-insensitive equality.
using base::equalsIgnoreCase;

// `text` is a token (RFC 9110): not empty, visible ASCII but the delimiters.
bool isToken(std::string_view text);

// Appends "name: value\r\n" as it stands, for a name known to be a token
// and a value known to hold no CR or LF.
inline void appendCleanField(std::string& out, std::string_view name, std::string_view value) {
  const std::size_t start = out.size();
  out.resize(start + name.size() + value.size() + 4);
  char* p = out.data() + start;
  name.copy(p, name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  value.copy(p, value.size());
  p += value.size();
  *p++ = '\r';
  *p = '\n';
}

// Appends "name: value\r\n". A name that is not a token is dropped; CR and LF
// in the value become spaces, so a value can never start a field of its own.
void appendField(std::string& out, std::string_view name, std::string_view value);

// Appends the decimal form of `n`.
void appendDecimal(std::string& out, unsigned long long n);

// A decimal number of digits only ("0" to 2^64 - 1); nullopt otherwise.
std::optional<std::uint64_t> parseDecimal(std::string_view text);

}  // namespace web::wire
