#include "base/offload.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "base/cores.hpp"
#include "base/log.hpp"

namespace base {

OffloadPool::OffloadPool(unsigned wanted) : work_(std::in_place, context_.get_executor()) {
  threads_.reserve(wanted);
  for (unsigned i = 0; i < wanted; ++i) {
    try {
      threads_.emplace_back([this] { context_.run(); });
    } catch (const std::system_error& e) {
      logLine("blocking work: " + std::to_string(threads_.size()) + " of " +
              std::to_string(wanted) + " threads started: " + e.code().message());
      break;
    }
  }
}

OffloadPool::~OffloadPool() {
  context_.stop();
  join();
}

void OffloadPool::join() {
  work_.reset();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

OffloadPool& offloadPool() {
  // Store calls wait on SQLite's file lock and docker runs may take long, so
  // the pool is wider than the cores the process may use; its threads sleep
  // while blocked.
  static OffloadPool pool(std::max(16u, 4 * usableCores()));
  return pool;
}

namespace offload_detail {

void noThread() {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                          "no thread for blocking work");
}

}  // namespace offload_detail

}  // namespace base
