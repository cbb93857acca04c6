#include <charconv>
#include <chrono>
#include <string>

#include "base/log.hpp"
#include "base/time.hpp"
#include "web/middleware/stages.hpp"

namespace web {

namespace {

// The start time's text, made once a second on each thread.
std::string_view startText(const base::Time& t) {
  thread_local std::int64_t sec = base::Time::kZeroSec;
  thread_local std::int32_t offset = 0;
  thread_local std::string text;
  if (t.sec != sec || t.offset != offset || text.empty()) {
    text = base::formatRfc3339Seconds(t);
    sec = t.sec;
    offset = t.offset;
  }
  return text;
}

}  // namespace

RequestLogStart startRequestLog() { return {base::now(), std::chrono::steady_clock::now()}; }

void writeRequestLog(const Request& request, const RecordingResponse& response,
                     const RequestLogStart& start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - start.steady)
                           .count();
  // Each thread's line is made in the same buffer, request after request.
  thread_local std::string line;
  line.clear();
  line.append(kLogTag).append(startText(start.wall)).append(" | ");
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, response.status());
  (void)ec;
  line.append(digits, end).append(" | \t ").append(base::formatDuration(elapsed));
  line.append(" | ").append(request.header("Host")).append(" | ").append(request.method());
  line.append(" ").append(request.path());
  line.push_back('\n');
  base::writeOut(line);
  // A long line's room is not kept.
  if (line.capacity() > 4096) std::string().swap(line);
}

}  // namespace web
