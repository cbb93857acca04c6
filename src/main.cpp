// Start-up in its fixed order: the command line, the operator token when
// one is named, the discovery registry, the store, the route table with its
// middleware chain, then the server (port 3000 unless the command line
// moves it); on SIGTERM, SIGINT or SIGHUP, the graceful stop.

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/options.hpp"
#include "base/cores.hpp"
#include "base/log.hpp"
#include "base/offload.hpp"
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

// Requests in flight at a stop finish within this.
constexpr std::chrono::seconds kStopGrace{10};
// How long the last words of a process ending at once may take: a log that
// nobody reads must not keep it alive.
constexpr std::chrono::milliseconds kLastWords{200};

[[noreturn]] void endAtOnce(std::string line) {
  auto written = std::make_shared<std::promise<void>>();
  std::future<void> done = written->get_future();
  try {
    std::thread([line = std::move(line), written] {
      base::logLine(line);
      written->set_value();
    }).detach();
    done.wait_for(kLastWords);
  } catch (const std::system_error&) {
    // No thread to spare: the line is given up rather than waited on.
  }
  std::_Exit(1);
}

// SIGTERM and SIGINT on a thread of their own, so that a second one ends
// the process at once even while the stop waits on the store, or on a log
// nobody reads: that thread writes no line itself. SIGHUP (a terminal that
// hangs up) stops it the same way, unless it was started to ignore it.
class StopOnSignal {
 public:
  explicit StopOnSignal(web::Server& server) : server_(server) {
    struct sigaction was {};
    if (::sigaction(SIGHUP, nullptr, &was) == 0 && was.sa_handler != SIG_IGN) signals_.add(SIGHUP);
    signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
      if (!ec) first(signal);
    });
    thread_ = std::thread([this] { context_.run(); });
  }
  ~StopOnSignal() {
    context_.stop();
    thread_.join();
  }
  bool requested() const { return requested_; }

 private:
  static std::string name(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM";
  }
  void first(int signal) {
    requested_ = true;
    signals_.async_wait([](const boost::system::error_code& ec, int again) {
      if (!ec) endAtOnce(name(again) + " during the stop: ending at once");
    });
    // Once the requests are done, the feeds go with close 1001 and the store
    // takes no more work. The process ends by _Exit, so this thread is never
    // waited for.
    const auto stop = [this, signal] {
      base::logLine("stopping on " + name(signal) +
                    ": no new connections; requests in flight have up to " +
                    std::to_string(kStopGrace.count()) + "s");
      server_.stopGracefully(kStopGrace, [] {
        router::closeFeeds();
        // Store work of requests cut short is awaited by no one.
        router::db->RefuseWork();
      });
    };
    try {
      std::thread(stop).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the stop begins here (a log nobody reads then
      // holds up a second signal too).
      stop();
    }
  }

  web::Server& server_;
  boost::asio::io_context context_{1};
  boost::asio::signal_set signals_{context_, SIGTERM, SIGINT};
  std::atomic<bool> requested_{false};
  std::thread thread_;
};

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

  web::Limits limits;
  limits.idle = options.idleTimeout;
  limits.header = options.headerTimeout;
  limits.body = options.bodyTimeout;
  web::Server server(router::NewRouter(options.publicDir), limits);
  if (base::Error e = server.listen(options.listen)) fail(e.text());
  StopOnSignal stopper(server);
  // One I/O thread per core this process may run on, unless told.
  const unsigned threads = options.threads > 0 ? options.threads : base::usableCores();
  const base::Error e = server.run(threads);
  if (!stopper.requested()) fail(e.text());

  // Store work under way when the requests were cut short ends within the
  // busy timeout; then the store's connections close, leaving no journal
  // behind.
  base::offloadPool().join();
  router::db.reset();
  const web::Server::StopReport report = server.stopReport();
  base::logLine("stopped: " + std::to_string(report.inFlight - report.cutShort) + " of " +
                std::to_string(report.inFlight) + " requests in flight finished, " +
                std::to_string(report.feeds - report.feedsLeft) + " of " +
                std::to_string(report.feeds) + " feeds closed; store closed");
  // Threads of the launcher may still wait on a docker run: nothing is
  // left to tidy that the process's end does not.
  std::_Exit(0);
}
