/*
 * Turns an exception that escaped a handler into text, then into a log entry and a 500 answer.
 * catchFailure() runs inside the catch block and only fills a Failure, which answerFailure() uses
 * once that block has been left.
 */
#include <boost/stacktrace.hpp>
#include <exception>
#include <string>

#include "base/log.hpp"
#include "web/middleware/stages.hpp"

namespace web {

namespace {

std::string currentTrace() {
  std::string trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  if (trace.size() > kMaxTraceBytes) trace.resize(kMaxTraceBytes);
  return trace;
}

}  // namespace

void catchFailure(Failure& failure) {
  try {
    // Rethrows the exception being handled to sort it by type; with none being handled, this would
    // end the program.
    throw;
  } catch (const std::exception& e) {
    failure.message = e.what();
  } catch (...) {
    failure.message = "unknown exception";
  }
  failure.trace = currentTrace();
}

// Answered outside the handlers: a coroutine cannot suspend inside one.
boost::asio::awaitable<void> answerFailure(RecordingResponse& response, const Failure& failure) {
  const std::string& message = failure.message;
  const std::string& trace = failure.trace;
  response.setStatus(500);

  std::string entry;
  entry.reserve(kLogTag.size() + message.size() + trace.size() + 16);
  entry.append(kLogTag).append("PANIC: ").append(message).append("\n").append(trace);
  if (entry.back() != '\n') entry.push_back('\n');
  // Comes before the answer, so the entry does not depend on the client still being there to read.
  base::writeOut(entry);

  if (!response.headers().has("Content-Type")) {
    response.headers().set("Content-Type", "text/plain; charset=utf-8");
  }
  std::string body;
  body.reserve(message.size() + trace.size() + 8);
  body.append("PANIC: ").append(message).append("\n").append(trace);
  // A failed write leaves nothing more to tell this client.
  co_await response.write(body);
}

}  // namespace web
