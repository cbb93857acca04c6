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

boost::asio::awaitable<void> requestLogStage(Request& request, RecordingResponse& response,
                                             const Next& next) {
  const base::Time start = base::now();
  const auto started = std::chrono::steady_clock::now();
  co_await next();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();

  std::string_view host = request.header("Host");
  std::string_view method = request.method();
  std::string_view path = request.path();
  std::string line;
  line.reserve(kLogTag.size() + 64 + host.size() + method.size() + path.size());
  line.append(kLogTag).append(startText(start)).append(" | ");
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, response.status());
  (void)ec;
  line.append(digits, end).append(" | \t ").append(base::formatDuration(elapsed));
  line.append(" | ").append(host).append(" | ").append(method).append(" ").append(path);
  line.push_back('\n');
  base::writeOut(line);
}

}  // namespace web
