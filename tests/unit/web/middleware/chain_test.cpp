/*
 * Tests what wraps a request handler: RecordingResponse, which notes status and body size while
 * passing calls on, and middlewareChain, which logs the request and turns an exception into a 500
 * reply. Fakes stand in for the server's request and response, and runTask drives the coroutines.
 * In the chain tests standard output is captured, because the log line is part of the behaviour
 * being checked. A request yields either a request-log line or a panic entry, and taking over the
 * connection cuts the server response off from later calls.
 */
#include "web/middleware/chain.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <regex>
#include <stdexcept>
#include <string>

#include "fakes.hpp"
#include "web/http/kept_body.hpp"
#include "web/http/taken_connection.hpp"
#include "web/middleware/stages.hpp"

namespace web {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using testing::runTask;
using testing::StdoutCapture;

using Task = boost::asio::awaitable<void>;

// ---- recording response ----

TEST(RecordingResponseTest, RecordsTheLastStatusWhileTheServerKeepsTheFirst) {
  FakeResponse inner;
  RecordingResponse rec(inner);
  // Zero means that no status has been set; a handler that does nothing is logged with it.
  EXPECT_EQ(rec.status(), 0);
  rec.setStatus(201);
  rec.setStatus(404);
  EXPECT_EQ(rec.status(), 404);
  EXPECT_EQ(inner.status, 201);
  // Both calls are forwarded, and it is the inner response that ignores the second one.
  EXPECT_EQ(inner.statusCalls, (std::vector<int>{201, 404}));
}

TEST(RecordingResponseTest, WriteAndFlushSet200FirstAndSizeCountsBodyBytes) {
  {
    FakeResponse inner;
    RecordingResponse rec(inner);
    // The coroutine uses captures stored in the temporary lambda, which lives until the end of
    // this statement. The pattern works only if runTask finishes the coroutine before it returns.
    runTask([&]() -> Task {
      EXPECT_FALSE(co_await rec.write("abc"));
      EXPECT_FALSE(co_await rec.write(""));
      EXPECT_FALSE(co_await rec.write("de"));
    }());
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(inner.statusCalls, std::vector<int>{200});
    // 3 + 0 + 2 bytes; the empty write succeeds and adds nothing. The implicit 200 is sent once,
    // not once per write.
    EXPECT_EQ(rec.size(), 5u);
    EXPECT_EQ(inner.body, "abcde");
  }
  {
    FakeResponse inner;
    RecordingResponse rec(inner);
    runTask([&]() -> Task { EXPECT_FALSE(co_await rec.flush()); }());
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(inner.statusCalls, std::vector<int>{200});
    EXPECT_EQ(inner.flushes, 1);
    EXPECT_EQ(rec.size(), 0u);
  }
  {
    // A status already set is not replaced by the write.
    FakeResponse inner;
    RecordingResponse rec(inner);
    rec.setStatus(202);
    runTask([&]() -> Task { co_await rec.write("x"); }());
    EXPECT_EQ(rec.status(), 202);
    EXPECT_EQ(inner.statusCalls, std::vector<int>{202});
  }
}

TEST(RecordingResponseTest, KeptBodiesCountLikeWrittenOnes) {
  FakeResponse inner;
  RecordingResponse rec(inner);
  runTask([&]() -> Task {
    EXPECT_FALSE(co_await rec.writeKept(std::make_shared<const KeptBody>("[]\n")));
    EXPECT_FALSE(co_await rec.write("x"));
  }());
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(inner.statusCalls, std::vector<int>{200});
  // Three bytes of the shared body plus one written directly.
  EXPECT_EQ(rec.size(), 4u);
  EXPECT_EQ(inner.body, "[]\nx");

  FakeResponse failing;
  failing.writeFailure = base::Error("broken pipe");
  RecordingResponse lost(failing);
  runTask([&]() -> Task {
    EXPECT_TRUE(co_await lost.writeKept(std::make_shared<const KeptBody>("[]\n")));
  }());
  EXPECT_EQ(lost.size(), 0u);
}

TEST(RecordingResponseTest, FailedWriteIsReportedAndNotCounted) {
  FakeResponse inner;
  inner.writeFailure = base::Error("broken pipe");
  RecordingResponse rec(inner);
  base::Error error;
  runTask([&]() -> Task { error = co_await rec.write("abc"); }());
  ASSERT_TRUE(error);
  EXPECT_EQ(error.text(), "broken pipe");
  EXPECT_EQ(rec.size(), 0u);
  // The implicit 200 is set before the write is tried, so it remains even though no body byte was
  // counted.
  EXPECT_EQ(rec.status(), 200);
}

TEST(RecordingResponseTest, HeadersPassThrough) {
  FakeResponse inner;
  RecordingResponse rec(inner);
  rec.headers().set("X-Test", "1");
  EXPECT_EQ(inner.headers().get("X-Test"), "1");
  inner.headers().set("X-Other", "2");
  EXPECT_EQ(rec.headers().get("X-Other"), "2");
}

TEST(RecordingResponseTest, RefusedTakeOverPassesTheErrorThrough) {
  FakeResponse inner;
  RecordingResponse rec(inner);
  auto [raw, error] = rec.takeOver();
  EXPECT_EQ(raw, nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.text(), "this response cannot give its connection up");
  EXPECT_FALSE(rec.takenOver());
  // A refusal leaves the response usable, so a handler may still answer in the normal way.
  runTask([&]() -> Task { EXPECT_FALSE(co_await rec.write("still here")); }());
  EXPECT_EQ(inner.body, "still here");
}

TEST(RecordingResponseTest, AfterTakeOverNothingReachesTheServerResponse) {
  boost::asio::io_context io;
  FakeResponse inner;
  inner.onTakeOver = [&io]() {
    // Besides the socket, the taken connection carries bytes that were already read from it, and
    // these have to reach the new owner.
    return std::make_pair(std::make_unique<TakenConnection>(
                              TakenConnection{boost::asio::ip::tcp::socket(io), "early bytes"}),
                          base::Error());
  };
  RecordingResponse rec(inner);
  auto [raw, error] = rec.takeOver();
  ASSERT_FALSE(error);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->buffered, "early bytes");
  EXPECT_EQ(inner.takeOvers, 1);
  EXPECT_EQ(rec.status(), 0);

  // From here on the recorder still accepts a status and headers but keeps them to itself, and a
  // write returns an error without reaching the inner response.
  rec.setStatus(500);
  rec.headers().set("Content-Type", "text/plain");
  base::Error writeError;
  runTask([&]() -> Task { writeError = co_await rec.write("late"); }());
  EXPECT_TRUE(writeError);
  EXPECT_EQ(rec.status(), 500);
  EXPECT_TRUE(inner.statusCalls.empty());
  EXPECT_FALSE(inner.headers().has("Content-Type"));
  EXPECT_EQ(inner.writes, 0);
}

// ---- the chain: request log and recovery ----

class ChainTest : public ::testing::Test {
 protected:
  void serve(Handler last, FakeRequest& request, FakeResponse& response) {
    Handler chain = middlewareChain(std::move(last));
    // The capture covers only the run itself and ends with this function, after its text has been
    // copied into out.
    StdoutCapture capture;
    runTask(chain(request, response));
    out = capture.text();
  }

  std::string out;
};

// Group 2 is the status, group 4 the host, and group 5 the method and path. Group 3 only has to be
// free of blanks, as its value changes from run to run. With regex_match the whole output must
// fit, and since a dot does not match a newline, a second log line would fail the test.
const std::regex kLogLine(
    R"(\[middleware\] \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}) \| (\d+) \| \t (\S+) \| ([^|]*) \| (.*)\n)");

TEST_F(ChainTest, RequestLogLineHasTheFixedShape) {
  // The logged path is decoded and has no query, so "/nothing%20here?x=1" appears as "/nothing
  // here". The host is logged as received, upper case and port included, and is empty without a
  // Host header. When a handler sets 201 and then 400, the log shows 400, the last one set.
  struct Case {
    const char* method;
    const char* target;
    const char* host;  // nullptr: no Host header
    std::function<Task(Request&, Response&)> handler;
    const char* status;
    const char* rest;
  } cases[] = {
      {"GET", "/nothing%20here?x=1", "example.com",
       [](Request&, Response& r) -> Task {
         r.setStatus(404);
         co_await r.write("404 page not found\n");
       },
       "404", "GET /nothing here"},
      {"POST", "/controllers", "Example.COM:3000",
       [](Request&, Response& r) -> Task { co_await r.write("{}\n"); }, "200", "POST /controllers"},
      {"GET", "/noti", nullptr, [](Request&, Response&) -> Task { co_return; }, "0", "GET /noti"},
      {"PUT", "/devices", "h",
       [](Request&, Response& r) -> Task {
         r.setStatus(201);
         r.setStatus(400);
         co_return;
       },
       "400", "PUT /devices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    FakeRequest request(c.method, c.target);
    if (c.host != nullptr) request.fields.emplace_back("Host", c.host);
    FakeResponse response;
    serve(c.handler, request, response);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, kLogLine)) << out;
    EXPECT_EQ(m[2], c.status);
    EXPECT_EQ(m[4], c.host == nullptr ? "" : c.host);
    EXPECT_EQ(m[5], c.rest);
  }
}

TEST_F(ChainTest, FailureBeforeWritingIsA500WithMessageAndTrace) {
  FakeRequest request("GET", "/boom", {{"Host", "h"}});
  FakeResponse response;
  // This lambda has no co_await or co_return, so it is not a coroutine and throws while being
  // called, before there is a task to await. The chain has to catch that as well as exceptions
  // raised during the await.
  serve([](Request&, Response&) -> Task { throw std::runtime_error("boom"); }, request, response);

  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.headers().get("Content-Type"), "text/plain; charset=utf-8");
  const std::string prefix = "PANIC: boom\n";
  ASSERT_TRUE(response.body.starts_with(prefix)) << response.body;
  std::string trace = response.body.substr(prefix.size());
  EXPECT_FALSE(trace.empty());
  EXPECT_LE(trace.size(), kMaxTraceBytes);

  std::string expected = "[middleware] " + prefix + trace;
  // The log entry must end in a newline, which is added only when the trace lacks one. The reply
  // body does not get this addition.
  if (expected.back() != '\n') expected += '\n';
  // The entry is the whole output: no request-log line for this request.
  EXPECT_EQ(out, expected);
}

TEST_F(ChainTest, FailureAfterWritingKeepsTheStatusSentAndAppendsThePanicText) {
  FakeRequest request("GET", "/half");
  FakeResponse response;
  serve(
      [](Request&, Response& r) -> Task {
        r.setStatus(201);
        co_await r.write("partial|");
        throw std::logic_error("late failure");
      },
      request, response);
  EXPECT_EQ(response.status, 201);
  // The chain tries to set 500 even after output has begun. The client still sees 201, and the
  // panic text follows the partial body.
  EXPECT_EQ(response.statusCalls, (std::vector<int>{201, 500}));
  EXPECT_TRUE(response.body.starts_with("partial|PANIC: late failure\n")) << response.body;
  EXPECT_TRUE(out.starts_with("[middleware] PANIC: late failure\n")) << out;
  EXPECT_EQ(out.find("| 201 |"), std::string::npos);
  EXPECT_EQ(out.find("| 500 |"), std::string::npos);
}

TEST_F(ChainTest, FailureWithoutTextAndPresetContentType) {
  FakeRequest request("GET", "/odd");
  FakeResponse response;
  serve(
      [](Request&, Response& r) -> Task {
        r.headers().set("Content-Type", "application/json");
        // Not derived from std::exception, so there is no message to show and a fixed text takes
        // its place. The Content-Type set by the handler beforehand is kept.
        throw 42;
        // Never reached, but its presence makes the lambda a coroutine, so the exception is raised
        // when the task runs and not when the handler is called.
        co_return;
      },
      request, response);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.headers().get("Content-Type"), "application/json");
  EXPECT_TRUE(response.body.starts_with("PANIC: unknown exception\n"));
  EXPECT_TRUE(out.starts_with("[middleware] PANIC: unknown exception\n"));
}

TEST_F(ChainTest, FailureAfterTakeOverStillWritesTheEntry) {
  boost::asio::io_context io;
  FakeRequest request("GET", "/noti");
  FakeResponse response;
  response.onTakeOver = [&io]() {
    return std::make_pair(
        std::make_unique<TakenConnection>(TakenConnection{boost::asio::ip::tcp::socket(io), {}}),
        base::Error());
  };
  serve(
      [](Request&, Response& r) -> Task {
        auto taken = r.takeOver();
        EXPECT_FALSE(taken.second);
        throw std::runtime_error("feed failed");
        co_return;
      },
      request, response);
  // No 500 and no panic text may go to a response whose connection now belongs to someone else;
  // the log entry is the only trace of the failure.
  EXPECT_TRUE(response.statusCalls.empty());
  EXPECT_TRUE(response.body.empty());
  EXPECT_TRUE(out.starts_with("[middleware] PANIC: feed failed\n")) << out;
}

// Puts `depth` frames between the test and the chain, so the trace at the
// catch site is long.
[[gnu::noinline]] void serveDeep(int depth, const Handler& chain, Request& request,
                                 Response& response) {
  if (depth > 0) {
    serveDeep(depth - 1, chain, request, response);
    asm volatile("" ::: "memory");  // keeps the call from becoming a jump
    return;
  }
  runTask(chain(request, response));
}

TEST_F(ChainTest, LongTracesAreCutAt8192Bytes) {
  Handler chain =
      middlewareChain([](Request&, Response&) -> Task { throw std::runtime_error("deep"); });
  FakeRequest request("GET", "/deep");
  FakeResponse response;
  StdoutCapture capture;
  // Calls the chain through 400 extra stack frames instead of using serve(), so the captured trace
  // exceeds the limit. The size check below expects exactly kMaxTraceBytes, which a shorter trace
  // would not reach.
  serveDeep(400, chain, request, response);
  out = capture.text();
  capture.restore();

  const std::string prefix = "PANIC: deep\n";
  ASSERT_TRUE(response.body.starts_with(prefix));
  std::string trace = response.body.substr(prefix.size());
  EXPECT_EQ(trace.size(), kMaxTraceBytes);
  std::string expected = "[middleware] " + prefix + trace;
  // A cut trace can end in the middle of a line, in which case the log entry is one byte longer
  // than the text sent to the client.
  if (expected.back() != '\n') expected += '\n';
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace web
