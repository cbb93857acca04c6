#pragma once

// Runs blocking work (SQLite statements, child processes) off the I/O
// threads and resumes the calling coroutine on its own executor.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

// Threads for blocking work, started one by one: where the system gives
// fewer threads than asked (a limit on threads or on address space), the
// pool has fewer; where it gives none, each call fails instead of waiting
// for good.
class OffloadPool {
 public:
  explicit OffloadPool(unsigned wanted);
  ~OffloadPool();
  OffloadPool(const OffloadPool&) = delete;
  OffloadPool& operator=(const OffloadPool&) = delete;

  boost::asio::io_context::executor_type get_executor() { return context_.get_executor(); }
  std::size_t threads() const { return threads_.size(); }
  // Lets the work queued so far finish, then ends the threads.
  void join();

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// The process-wide pool for blocking work, created on first use.
OffloadPool& offloadPool();

namespace offload_detail {

[[noreturn]] void noThread();

// Runs `fn` through `start`, which hands a task to some thread, and resumes
// the caller on its own executor with the result. The task takes the
// failure to hand it over, if any: then it only resumes the caller, which
// gets that failure thrown.
template <class Start, class F>
auto run(Start start, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot result{};
  std::exception_ptr failure;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&](auto handler) {
        // Tracked until this thread is done with it: otherwise the caller's
        // context may run out of work, return from run() and be destroyed
        // while post() below is still waking its thread.
        auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        start([&, home, handler = std::move(handler)](std::exception_ptr notHanded) mutable {
          try {
            if (notHanded) std::rethrow_exception(notHanded);
            if constexpr (std::is_void_v<R>) {
              fn();
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            failure = std::current_exception();
          }
          boost::asio::post(home, std::move(handler));
        });
      },
      boost::asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace offload_detail

// On `pool`: anything with an executor, which outlives the call.
template <class Pool, class F>
auto offload(Pool& pool, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return offload_detail::run(
      [&pool](auto task) {
        boost::asio::post(pool.get_executor(),
                          [task = std::move(task)]() mutable { task(nullptr); });
      },
      std::move(fn));
}

// Runs `fn` on a thread of its own, which ends with it: for work that may
// block for as long as it likes, so that no number of such calls can hold
// up another.
// A thread that cannot be made fails the call (std::system_error).
template <class F>
auto offloadAlone(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return offload_detail::run(
      [](auto task) {
        // Held here too: a thread that cannot be made takes its copy with it.
        auto held = std::make_shared<decltype(task)>(std::move(task));
        try {
          std::thread([held] { (*held)(nullptr); }).detach();
        } catch (...) {
          (*held)(std::current_exception());
        }
      },
      std::move(fn));
}

// On the process-wide pool; throws std::system_error when it has no thread.
template <class F>
auto offload(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  OffloadPool& pool = offloadPool();
  if (pool.threads() == 0) offload_detail::noThread();
  return offload(pool, std::move(fn));
}

}  // namespace base
