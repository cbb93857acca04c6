#include "base/offload.hpp"

#include <algorithm>
#include <thread>

namespace base {

boost::asio::thread_pool& offloadPool() {
  // Store calls wait on SQLite's file lock and docker runs may take long, so
  // the pool is wider than the core count; its threads sleep while blocked.
  static boost::asio::thread_pool pool(
      std::max<unsigned>(16, 4 * std::max(1u, std::thread::hardware_concurrency())));
  return pool;
}

}  // namespace base
