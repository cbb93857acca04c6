#pragma once

// Small pieces of the HTTP wire format used by the server, kept apart so that
// they can be tested on their own. Private to the web module.

#include <ctime>
#include <string>
#include <string_view>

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

// ASCII case-insensitive equality.
using base::equalsIgnoreCase;

// Appends "name: value\r\n". A name that is not a token is dropped; CR and LF
// in the value become spaces, so a value can never start a field of its own.
void appendField(std::string& out, std::string_view name, std::string_view value);

// Appends the decimal form of `n`.
void appendDecimal(std::string& out, unsigned long long n);

}  // namespace web::wire
