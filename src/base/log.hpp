#pragma once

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

}  // namespace base
