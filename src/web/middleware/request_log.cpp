#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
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
  const std::string_view time = startText(start.wall);
  const std::string_view host = request.header("Host");
  const std::string_view method = request.method();
  const std::string_view path = request.path();
  // Each thread's line is made in the same room, request after request.
  thread_local std::unique_ptr<char[]> room;
  thread_local std::size_t roomSize = 0;
  // The host and the (decoded) path are the client's: room for their escapes.
  const std::size_t need = kLogTag.size() + time.size() + 4 * host.size() + method.size() +
                           4 * path.size() + base::kDurationLength + 32;
  if (need > roomSize || (roomSize > 4096 && need <= 4096)) {
    roomSize = std::max<std::size_t>(need, 512);
    room = std::make_unique<char[]>(roomSize);
  }
  char* const line = room.get();
  char* p = line;
  const auto put = [&p](std::string_view text) {
    if (text.empty()) return;  // an absent field's view may hold no pointer
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  put(kLogTag);
  put(time);
  put(" | ");
  p = std::to_chars(p, p + 12, response.status()).ptr;
  put(" | \t ");
  p += base::formatDuration(elapsed, p);
  put(" | ");
  p = base::putLoggable(p, host);
  put(" | ");
  put(method);
  *p++ = ' ';
  p = base::putLoggable(p, path);
  *p++ = '\n';
  base::writeOut(std::string_view(line, static_cast<std::size_t>(p - line)));
}

}  // namespace web
