/*
 * Wraps a handler so that a failure in it is answered, a finished request gets a log line, and an
 * observer hears the outcome. Each request runs in one coroutine that puts a recorder in front of
 * the server's response. The handler writes through the recorder, and the log and the observer
 * then read their figures from it. Once the connection is taken over, the recorder's writes fail
 * without reaching the server.
 */
#include "web/middleware/chain.hpp"

#include <memory>
#include <utility>

#include "web/http/kept_body.hpp"
#include "web/http/taken_connection.hpp"
#include "web/middleware/stages.hpp"

namespace web {

Headers& RecordingResponse::headers() { return takenOver_ ? detached_ : inner_.headers(); }

void RecordingResponse::setStatus(int status) {
  status_ = status;
  // Only the first valid status counts as sent: after setStatus(404) and then setStatus(500),
  // status() gives 500 while sent() still gives 404.
  if (sent_ == 0 && !takenOver_ && status >= 100 && status <= 999) sent_ = status;
  if (!takenOver_) inner_.setStatus(status);
}

boost::asio::awaitable<base::Error> RecordingResponse::write(std::string_view bytes) {
  // Comes before the takeover test, so with no status set, a write after a takeover makes status()
  // 200 while sent() stays 101.
  if (status_ == 0) setStatus(200);
  if (takenOver_) co_return base::Error("the connection has been taken over");
  base::Error error = co_await inner_.write(bytes);
  if (!error) size_ += bytes.size();
  co_return error;
}

boost::asio::awaitable<base::Error> RecordingResponse::writeKept(
    std::shared_ptr<const KeptBody> body) {
  if (status_ == 0) setStatus(200);
  if (takenOver_) co_return base::Error("the connection has been taken over");
  // The move below leaves `body` null, so its size has to be read first.
  const std::size_t size = body->bytes.size();
  base::Error error = co_await inner_.writeKept(std::move(body));
  if (!error) size_ += size;
  co_return error;
}

namespace {

// flush() is no coroutine and cannot co_return, so it gets its error as an awaitable from here.
boost::asio::awaitable<base::Error> takenOverError() {
  co_return base::Error("the connection has been taken over");
}

}  // namespace

boost::asio::awaitable<base::Error> RecordingResponse::answerKept(
    std::shared_ptr<const KeptBody> body) {
  if (status_ == 0) setStatus(200);
  if (takenOver_) co_return base::Error("the connection has been taken over");
  const std::size_t size = body->bytes.size();
  base::Error error = co_await inner_.answerKept(std::move(body));
  if (!error) size_ += size;
  co_return error;
}

// Not a coroutine: the server's flush is awaited by the caller itself.
boost::asio::awaitable<base::Error> RecordingResponse::flush() {
  if (status_ == 0) setStatus(200);
  if (takenOver_) return takenOverError();
  return inner_.flush();
}

std::pair<std::unique_ptr<TakenConnection>, base::Error> RecordingResponse::takeOver() {
  if (takenOver_) return {nullptr, base::Error("the connection has been taken over")};
  auto result = inner_.takeOver();
  // A failed attempt leaves the flag down, and later calls still reach the inner response.
  if (!result.second) takenOver_ = true;
  return result;
}

namespace {

struct Chain {
  Handler last;
  Stage inner;
  Observer observe;
};

// One request through the stages: the recovery layer, the request log and
// `inner` in one coroutine frame, so that a handler that answers at once
// pays for no frame of theirs. The continuation handed to `inner` captures
// one reference, so it needs no allocation.
boost::asio::awaitable<void> runChain(const Chain& chain, Request& request, Response& response) {
  RecordingResponse recorder(response);
  struct Context {
    const Chain& chain;
    Request& request;
    RecordingResponse& response;
    bool reachedLast = false;
  } ctx{chain, request, recorder};
  const auto started = chain.observe ? Served::Clock::now() : Served::Clock::time_point();
  Failure failure;
  bool failed = false;
  try {
    const RequestLogStart logStart = startRequestLog();
    if (chain.inner) {
      const Next last = [&ctx] {
        ctx.reachedLast = true;
        return ctx.chain.last(ctx.request, ctx.response);
      };
      co_await chain.inner(request, recorder, last);
    } else {
      ctx.reachedLast = true;
      co_await chain.last(request, recorder);
    }
    // Skipped when a handler throws; answerFailure() then writes an entry of its own.
    writeRequestLog(request, recorder, logStart);
  } catch (...) {
    catchFailure(failure);
    failed = true;
  }
  if (failed) co_await answerFailure(recorder, failure);
  if (chain.observe) {
    chain.observe(request,
                  Served{recorder.sent(), Served::Clock::now() - started, ctx.reachedLast});
  }
}

}  // namespace

Handler middlewareChain(Handler last, Stage inner, Observer observe) {
  // Copies of the returned handler share this one chain. A running request holds only a reference
  // to it, so a copy must live until the last request has ended.
  auto chain =
      std::make_shared<const Chain>(Chain{std::move(last), std::move(inner), std::move(observe)});
  return [chain = std::move(chain)](Request& request, Response& response) {
    return runChain(*chain, request, response);
  };
}

}  // namespace web
