#pragma once

// The stages of the middleware chain and the recording response they write
// through. Private to the middleware room (and its tests).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/time.hpp"

#include "web/http/message.hpp"

namespace web {

// Prefix of every request-log line and recovery entry on standard output.
inline constexpr std::string_view kLogTag = "[middleware] ";
// The recovery layer's traces are cut at this many bytes.
inline constexpr std::size_t kMaxTraceBytes = 8192;

// Wraps the server's response for one request and remembers the last status
// set and the number of body bytes written, for the request log, and the
// status that went out, for the figures.
class RecordingResponse final : public Response {
 public:
  explicit RecordingResponse(Response& inner) : inner_(inner) {}

  int status() const { return status_; }
  // The server's rule: the first valid status set, 200 once bytes leave
  // without one, 101 for a connection taken over (the upgrade's answer).
  int sent() const { return sent_ != 0 ? sent_ : takenOver_ ? 101 : 200; }
  std::size_t size() const { return size_; }
  bool takenOver() const { return takenOver_; }

  Headers& headers() override;
  void setStatus(int status) override;
  boost::asio::awaitable<base::Error> write(std::string_view bytes) override;
  boost::asio::awaitable<base::Error> writeKept(std::shared_ptr<const KeptBody> body) override;
  boost::asio::awaitable<base::Error> answerKept(std::shared_ptr<const KeptBody> body) override;
  boost::asio::awaitable<base::Error> flush() override;
  void breakOff() override {
    if (!takenOver_) inner_.breakOff();
  }
  std::pair<std::unique_ptr<TakenConnection>, base::Error> takeOver() override;

 private:
  Response& inner_;
  int status_ = 0;
  int sent_ = 0;
  std::size_t size_ = 0;
  bool takenOver_ = false;
  // Stands in for the inner response's fields once the connection is gone.
  Headers detached_;
};

// The request log's clocks at the start of a request.
struct RequestLogStart {
  base::Time wall;
  std::chrono::steady_clock::time_point steady;
};
RequestLogStart startRequestLog();
// The standard-output line of a request that its handler finished without failing.
void writeRequestLog(const Request& request, const RecordingResponse& response,
                     const RequestLogStart& start);

// A failure that escaped the handler: its text and the stack where it was caught.
struct Failure {
  std::string message;
  std::string trace;
};
// Fills `failure` from the exception being handled; called inside a catch.
void catchFailure(Failure& failure);
// Turns a failure into a 500 answer (or the rest of one already begun) and a
// standard-output entry.
boost::asio::awaitable<void> answerFailure(RecordingResponse& response, const Failure& failure);

}  // namespace web
