#include <charconv>
#include <chrono>
#include <string>

#include "base/log.hpp"
#include "base/time.hpp"
#include "web/middleware/stages.hpp"

namespace web {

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
  line.append(kLogTag).append(base::formatRfc3339Seconds(start)).append(" | ");
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, response.status());
  (void)ec;
  line.append(digits, end).append(" | \t ").append(base::formatDuration(elapsed));
  line.append(" | ").append(host).append(" | ").append(method).append(" ").append(path);
  line.push_back('\n');
  base::writeOut(line);
}

}  // namespace web
