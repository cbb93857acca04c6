#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Each entry is written at once with write(2), and entries of concurrent
// tasks never mix: short ones are single writes the system keeps whole, long
// ones hold the descriptor's lock. A redirected log shows each entry as soon
// as it is made.
void writeOut(std::string_view entry);
void writeErr(std::string_view entry);

// A log line on standard error: "YYYY/MM/DD hh:mm:ss " (local time), the
// text, and a line break unless the text ends with one.
void logLine(std::string_view text);

// Text from outside, made fit for a log line: the bytes that would end the
// line or drive a terminal (control bytes but the tab, and DEL) as "\xHH",
// so that no client can write a line of its own, or a forged one.
void appendLoggable(std::string& out, std::string_view text);
std::string loggable(std::string_view text);
// The same into `out`, which has room for 4 * text.size() bytes; the end.
char* putLoggable(char* out, std::string_view text);

}  // namespace base
