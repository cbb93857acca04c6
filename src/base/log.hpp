#pragma once

#include <string_view>

namespace base {

// Each entry is written with one write(2) under a lock of its own file
// descriptor, so entries of concurrent tasks never mix and a redirected log
// shows each entry as soon as it is made.
void writeOut(std::string_view entry);
void writeErr(std::string_view entry);

// A log line on standard error: "YYYY/MM/DD hh:mm:ss " (local time), the
// text, and a line break unless the text ends with one.
void logLine(std::string_view text);

}  // namespace base
