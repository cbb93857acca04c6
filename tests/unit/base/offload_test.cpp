#include "base/offload.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;

// The coroutine is the io_context's only work while it waits, so run() must
// not return before the offloaded call has finished and resumed it.
TEST(Offload, ReturnsTheResultOnTheCallersThread) {
  asio::io_context ctx;
  asio::thread_pool pool(2);
  std::optional<int> got;
  std::thread::id workerThread, resumedThread;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        got = co_await base::offload(pool, [&] {
          workerThread = std::this_thread::get_id();
          return 42;
        });
        resumedThread = std::this_thread::get_id();
      },
      asio::detached);
  ctx.run();
  ASSERT_EQ(got, 42);
  EXPECT_NE(workerThread, std::this_thread::get_id());
  EXPECT_EQ(resumedThread, std::this_thread::get_id());
}

// Each test's pool is declared after its io_context and so joined before the
// context is destroyed: a worker may still be inside its post to the context
// when run() returns.
TEST(Offload, VoidAndMoveOnlyResults) {
  asio::io_context ctx;
  asio::thread_pool pool(1);
  std::string log;
  std::unique_ptr<std::string> moved;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await base::offload(pool, [&] { log += "ran;"; });
        moved = co_await base::offload(pool, [] { return std::make_unique<std::string>("boxed"); });
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(log, "ran;");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, "boxed");
}

TEST(Offload, RethrowsInTheCoroutine) {
  asio::io_context ctx;
  asio::thread_pool pool(1);
  std::string caught;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        try {
          co_await base::offload(pool, []() -> int { throw std::runtime_error("disk full"); });
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(caught, "disk full");
}

// The pool outlives each context here: run() must not return (and the
// context go) while a worker is still inside its post to the context. A
// race that ThreadSanitizer reports (scripts/test --tsan) when it does.
TEST(Offload, TheContextMayGoAsSoonAsRunReturns) {
  asio::thread_pool pool(4);
  for (int i = 0; i < 200; ++i) {
    int got = 0;
    {
      asio::io_context ctx;
      asio::co_spawn(
          ctx,
          [&]() -> asio::awaitable<void> { got = co_await base::offload(pool, [i] { return i; }); },
          asio::detached);
      ctx.run();
    }
    ASSERT_EQ(got, i);
  }
}

// Calls of their own run at once, however many: each waits here until all
// have started, which they do only when none waits for another to end.
TEST(Offload, CallsOnThreadsOfTheirOwnDoNotWaitForEachOther) {
  // Never destroyed before the process ends: a thread of its own may still
  // be leaving the context when run() returns.
  static asio::io_context ctx;
  constexpr int kCalls = 40;
  std::mutex mutex;
  std::condition_variable allThere;
  int started = 0;
  std::vector<bool> together(kCalls, false);
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          together[i] = co_await base::offloadAlone([&] {
            std::unique_lock lock(mutex);
            ++started;
            allThere.notify_all();
            return allThere.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return started == kCalls; });
          });
        },
        asio::detached);
  }
  ctx.run();
  for (int i = 0; i < kCalls; ++i) EXPECT_TRUE(together[i]) << i;
}

TEST(Offload, OnePoolForTheProcess) { EXPECT_EQ(&base::offloadPool(), &base::offloadPool()); }

}  // namespace
