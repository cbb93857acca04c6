#include "base/offload.hpp"

#include <algorithm>

#include "base/cores.hpp"

namespace base {

boost::asio::thread_pool& offloadPool() {
  // Store calls wait on SQLite's file lock and docker runs may take long, so
  // the pool is wider than the cores the process may use; its threads sleep
  // while blocked.
  static boost::asio::thread_pool pool(std::max(16u, 4 * usableCores()));
  return pool;
}

}  // namespace base
