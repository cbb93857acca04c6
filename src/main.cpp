// Start-up in its fixed order: the discovery registry, the store, the route
// table with its middleware chain, then the server on port 3000.

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "model/interface.hpp"
#include "router/route.hpp"
#include "web/http/server.hpp"

namespace {

[[noreturn]] void fail(const std::string& text) {
  std::ostringstream trace;
  trace << boost::stacktrace::stacktrace();
  base::writeErr(text + "\n\n" + trace.str());
  std::_Exit(2);
}

// Every open feed holds a descriptor; long-running servers lift the soft
// limit to the hard one.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// One I/O thread per core this process may run on.
unsigned coreCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  router::initRegistry();
  auto [db, err] = model::NewDBHandler(model::kSqlite, "dump.db");
  if (err) fail(err.text());
  router::db = std::move(db);

  web::Handler handler = router::NewRouter();
  fail(web::listenAndServe(":3000", std::move(handler), coreCount()).text());
}
