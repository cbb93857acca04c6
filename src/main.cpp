// Start-up in its fixed order: the command line, the operator token when
// one is named, the discovery registry, the store, the route table with its
// middleware chain, then the server (port 3000 unless the command line
// moves it).

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "app/options.hpp"
#include "base/log.hpp"
#include "model/interface.hpp"
#include "router/operator_token.hpp"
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

// A folder named on the command line must be there; the default one may be
// missing (every path then falls through to the route table).
std::string publicProblem(const app::Options& options) {
  if (!options.publicGiven) return {};
  struct stat st {};
  if (::stat(options.publicDir.c_str(), &st) != 0) {
    return "option '--public': '" + options.publicDir + "': " + std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return "option '--public': '" + options.publicDir + "' is not a folder";
  return {};
}

// Locks operator actions behind the file's token; a token that cannot be
// used ends start-up before the store is touched. The token itself is
// never written anywhere.
void lockWithTokenFrom(const std::string& path) {
  router::OperatorTokenFile read = router::readOperatorToken(path);
  if (read.error) {
    base::writeErr("yardmaster: " + read.error.text() + "\n");
    std::_Exit(2);
  }
  if (read.readableByOthers) {
    base::logLine("warning: operator token file '" + path +
                  "' may be read by group or others; make it readable by the owner only");
  }
  router::lockOperatorActions(read.token);
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing is opened or created before the command line is found good.
  const app::Parsed parsed = app::parseOptions(argc, argv);
  base::writeOut(parsed.out);
  base::writeErr(parsed.err);
  if (!parsed.options) return parsed.status;
  const app::Options& options = *parsed.options;
  if (const std::string problem = publicProblem(options); !problem.empty()) {
    base::writeErr(app::usageError(problem));
    return app::kUsageStatus;
  }

  std::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  if (options.operatorTokenFile) lockWithTokenFrom(*options.operatorTokenFile);

  router::initRegistry();
  auto [db, err] = model::NewDBHandler(model::kSqlite, options.db);
  if (err) fail(err.text());
  router::db = std::move(db);

  web::Handler handler = router::NewRouter(options.publicDir);
  const unsigned threads = options.threads > 0 ? options.threads : coreCount();
  fail(web::listenAndServe(options.listen, std::move(handler), threads).text());
}
