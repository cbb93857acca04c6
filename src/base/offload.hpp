#pragma once

// Runs blocking work (SQLite statements, child processes) off the I/O
// threads and resumes the calling coroutine on its own executor.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace base {

// The process-wide pool for blocking work, created on first use.
boost::asio::thread_pool& offloadPool();

namespace offload_detail {

// Runs `fn` through `start`, which hands a task to some thread, and resumes
// the caller on its own executor with the result.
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
        start([&, home, handler = std::move(handler)]() mutable {
          try {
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

template <class F>
auto offload(boost::asio::thread_pool& pool, F fn)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return offload_detail::run([&pool](auto task) { boost::asio::post(pool, std::move(task)); },
                             std::move(fn));
}

// Runs `fn` on a thread of its own, which ends with it: for work that may
// block for as long as it likes, so that no number of such calls can hold
// up another.
template <class F>
auto offloadAlone(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return offload_detail::run([](auto task) { std::thread(std::move(task)).detach(); },
                             std::move(fn));
}

template <class F>
auto offload(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return offload(offloadPool(), std::move(fn));
}

}  // namespace base
