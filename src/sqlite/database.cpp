#include "sqlite/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"
#include "base/time.hpp"
#include "metrics/metrics.hpp"
#include "sqlite/file_stamp.hpp"
#include "sqlite/statement_log.hpp"

namespace sqlite {

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

base::Error engineError(sqlite3* db) { return base::Error(sqlite3_errmsg(db)); }

base::Error refusedWork() {
  return base::Error("the server is stopping: the store takes no more work");
}

// Connections open their files through the engine's own file system with
// its sleep noted: the engine sleeps only while a statement waits for a
// locked file (the busy timeout's waits), so a statement that slept waited.
constexpr const char* kCountingVfs = "ym-unix";
thread_local bool sleptForLock = false;
sqlite3_vfs* plainVfs = nullptr;
sqlite3_vfs countingVfs{};

int sleepForLock(sqlite3_vfs*, int microseconds) {
  sleptForLock = true;
  return plainVfs->xSleep(plainVfs, microseconds);
}

// Before the engine's first use in the process: no memory statistics, which
// would take a process-wide mutex on every allocation of every connection.
// Refused harmlessly when the engine is already in use.
void configureEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    plainVfs = sqlite3_vfs_find(nullptr);
    countingVfs = *plainVfs;
    countingVfs.zName = kCountingVfs;
    countingVfs.xSleep = sleepForLock;
    sqlite3_vfs_register(&countingVfs, 0);
  });
}

bool isTimeType(const char* decl) {
  return decl != nullptr &&
         (sqlite3_stricmp(decl, "date") == 0 || sqlite3_stricmp(decl, "datetime") == 0 ||
          sqlite3_stricmp(decl, "timestamp") == 0);
}

base::Error bindAll(sqlite3_stmt* stmt, std::span<const Arg> args) {
  const int marks = sqlite3_bind_parameter_count(stmt);
  if (marks != static_cast<int>(args.size())) {
    return base::Error("statement expects " + std::to_string(marks) + " arguments, got " +
                       std::to_string(args.size()));
  }
  for (int i = 0; i < marks; ++i) {
    const Arg& arg = args[static_cast<std::size_t>(i)];
    const int at = i + 1;
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(arg)) {
      rc = sqlite3_bind_null(stmt, at);
    } else if (const auto* n = std::get_if<std::int64_t>(&arg)) {
      rc = sqlite3_bind_int64(stmt, at, *n);
    } else if (const auto* u = std::get_if<std::uint64_t>(&arg)) {
      if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return base::Error("uint64 values with high bit set are not supported");
      }
      rc = sqlite3_bind_int64(stmt, at, static_cast<std::int64_t>(*u));
    } else if (const auto* s = std::get_if<std::string_view>(&arg)) {
      // A null pointer would bind NULL: the empty text must stay a text.
      rc = sqlite3_bind_text64(stmt, at, s->empty() ? "" : s->data(), s->size(), SQLITE_STATIC,
                               SQLITE_UTF8);
    } else {
      const std::string stored = base::formatStored(std::get<base::Time>(arg));
      rc = sqlite3_bind_text64(stmt, at, stored.data(), stored.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return engineError(sqlite3_db_handle(stmt));
  }
  return {};
}

// Steps to the end; every row goes to onRow when one is given.
base::Error stepAll(sqlite3_stmt* stmt, std::int64_t& rows, const RowFn* onRow, Row row) {
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      ++rows;
      if (onRow != nullptr) (*onRow)(row);
    } else if (rc == SQLITE_DONE) {
      return {};
    } else {
      return engineError(sqlite3_db_handle(stmt));
    }
  }
}

}  // namespace

// One open connection and the statements prepared on it. Used by one thread
// at a time: it is only ever reached through a lease from the pool.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection() {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }

  // The cached statement for `sql`, prepared on first use.
  base::Error prepare(std::string_view sql, sqlite3_stmt*& out) {
    if (auto it = statements_.find(sql); it != statements_.end()) {
      out = it->second;
      return {};
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt, nullptr) != SQLITE_OK) {
      return engineError(db_);
    }
    if (stmt == nullptr) return base::Error("empty statement");
    statements_.emplace(std::string(sql), stmt);
    out = stmt;
    return {};
  }

  // Runs a reading statement: every row goes to onRow.
  Result query(std::string_view sql, std::span<const Arg> args, const RowFn& onRow) {
    Result result;
    result.rows = 0;
    sqlite3_stmt* stmt = nullptr;
    result.err = prepare(sql, stmt);
    if (!result.err) {
      result.err = bindAll(stmt, args);
      if (!result.err) result.err = stepAll(stmt, result.rows, &onRow, Row(stmt));
      sqlite3_reset(stmt);
    }
    return result;
  }

  // Runs a statement without arguments or rows (BEGIN, COMMIT, ROLLBACK).
  base::Error run(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (base::Error err = prepare(sql, stmt)) return err;
    std::int64_t rows = 0;
    base::Error err = stepAll(stmt, rows, nullptr, Row(stmt));
    sqlite3_reset(stmt);
    return err;
  }

 private:
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> statements_;
};

// A connection taken from the pool, given back when the lease ends.
class Database::Lease {
 public:
  explicit Lease(Database& owner) : owner_(owner) {
    auto [conn, err] = owner_.acquire();
    conn_ = std::move(conn);
    err_ = std::move(err);
  }
  ~Lease() {
    if (conn_) owner_.release(std::move(conn_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  const base::Error& error() const { return err_; }
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  Database& owner_;
  std::unique_ptr<Connection> conn_;
  base::Error err_;
};

namespace {

using Clock = std::chrono::steady_clock;

// The statement-log entry of a failed or slow statement; empty for any other.
std::string logEntry(const std::source_location& loc, Clock::time_point start, const Result& result,
                     std::string_view sql, std::span<const Arg> args) {
  const std::int64_t elapsedNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  // Every statement is logged on the thread that ran it, right after it.
  metrics::statementRan(static_cast<bool>(result.err));
  if (std::exchange(sleptForLock, false)) metrics::busyWaited();
  if (result.err) {
    return errorEntry(base::now(), location(loc), result.err.text(), elapsedNs, result.rows,
                      explain(sql, args));
  }
  if (elapsedNs >= std::chrono::nanoseconds(kSlowThreshold).count()) {
    return slowEntry(base::now(), location(loc), elapsedNs, result.rows, explain(sql, args));
  }
  return {};
}

void logStatement(const std::source_location& loc, Clock::time_point start, const Result& result,
                  std::string_view sql, std::span<const Arg> args) {
  if (std::string entry = logEntry(loc, start, result, sql, args); !entry.empty()) {
    base::writeOut(entry);
  }
}

}  // namespace

int Row::columns() const { return sqlite3_column_count(stmt_); }

std::string_view Row::name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n != nullptr ? std::string_view(n) : std::string_view();
}

bool Row::isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string_view Row::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::int64_t Row::integer(int col) const { return sqlite3_column_int64(stmt_, col); }

bool Row::isTimeColumn(int col) const {
  if (col < 0 || col >= 64) return isTimeType(sqlite3_column_decltype(stmt_, col));
  const std::uint64_t bit = std::uint64_t{1} << col;
  if ((typeKnown_ & bit) == 0) {
    typeKnown_ |= bit;
    if (isTimeType(sqlite3_column_decltype(stmt_, col))) typeIsTime_ |= bit;
  }
  return (typeIsTime_ & bit) != 0;
}

std::optional<base::Time> Row::time(int col) const {
  const int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return std::nullopt;
  if (!isTimeColumn(col)) return base::Time{};
  if (type == SQLITE_INTEGER) return base::fromStoredInteger(sqlite3_column_int64(stmt_, col));
  if (type == SQLITE_TEXT) return base::parseStored(text(col));
  return base::Time{};
}

Database::Database(std::string path, int busyTimeoutMs)
    : path_(std::move(path)), busyTimeoutMs_(busyTimeoutMs) {}

Database::~Database() {
  {
    std::lock_guard<std::mutex> guard(writesMutex_);
    stopping_ = true;
  }
  writesWake_.notify_one();
  if (writer_.joinable()) writer_.join();
  writerConn_.reset();
  idle_.clear();
  if (stampFd_ >= 0) ::close(stampFd_);
}

std::pair<std::unique_ptr<Database>, base::Error> Database::open(std::string path,
                                                                 int busyTimeoutMs,
                                                                 std::source_location loc) {
  std::unique_ptr<Database> db(new Database(std::move(path), busyTimeoutMs));
  auto [conn, err] = db->acquire();
  if (err) {
    base::writeOut(openErrorEntry(base::now(), location(loc), err.text()));
    return {nullptr, std::move(err)};
  }
  db->release(std::move(conn));
  // The engine has made the file by now. Without this descriptor the file
  // simply gives no stamp.
  db->stampFd_ = ::open(db->path_.c_str(), O_RDONLY | O_CLOEXEC);
  return {std::move(db), base::Error()};
}

std::pair<std::unique_ptr<Connection>, base::Error> Database::acquire(int openWaitMs) {
  if (refusing_.load()) return {nullptr, refusedWork()};
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      return {std::move(conn), base::Error()};
    }
  }
  // No idle connection: open one more (the pool sets no upper limit). A
  // connection is only ever used by the thread holding its lease, so the
  // engine's per-call connection mutex would only cost. Only the first one
  // may make the file: a later one that found another file, or none, at
  // the name would answer from a store that is not the one open.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (stampFd_ < 0) {
    flags |= SQLITE_OPEN_CREATE;
  } else if (fileMoved()) {
    return {nullptr, base::Error(std::string(kFileMoved))};
  }
  configureEngine();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path_.c_str(), &raw, flags, kCountingVfs);
  if (rc != SQLITE_OK) {
    base::Error err(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_close_v2(raw);
    return {nullptr, std::move(err)};
  }
  // The engine opens a file it may not write read-only, without a word:
  // every write would fail. Refused at the start; a file made read-only
  // later is written on through the connections open already.
  if (stampFd_ < 0 && sqlite3_db_readonly(raw, "main") == 1) {
    sqlite3_close_v2(raw);
    return {nullptr, base::Error(sqlite3_errstr(SQLITE_READONLY))};
  }
  auto conn = std::make_unique<Connection>(raw);
  sqlite3_busy_timeout(raw, openWaitMs < 0 ? busyTimeoutMs_ : openWaitMs);
  for (const char* pragma : {"PRAGMA locking_mode = NORMAL", "PRAGMA synchronous = NORMAL"}) {
    if (sqlite3_exec(raw, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return {nullptr, engineError(raw)};
    }
  }
  if (openWaitMs >= 0) sqlite3_busy_timeout(raw, busyTimeoutMs_);
  return {std::move(conn), base::Error()};
}

void Database::release(std::unique_ptr<Connection> conn) {
  std::lock_guard<std::mutex> guard(mutex_);
  idle_.push_back(std::move(conn));
}

base::Error Database::read(Reads reads, std::optional<std::uint32_t>& stamp,
                           std::source_location loc) {
  const Clock::time_point start = Clock::now();
  stamp.reset();
  // A failure of the connection, BEGIN or COMMIT is logged here; the reads
  // log their own statements.
  Result own;
  std::string_view ownSql = "BEGIN";
  base::Error readErr;
  std::vector<std::string> laterEntries;
  {
    Lease conn(*this);
    if (conn.error()) {
      own.err = conn.error();
    } else if (!(own.err = conn->run(ownSql))) {
      Transaction tx(*conn);
      readErr = reads(tx);
      laterEntries = std::move(tx.entries_);
      // The statements' shared lock is still held: no writer can have
      // touched the file since they began, so its counter is theirs.
      std::optional<std::uint32_t> seen;
      if (!readErr) seen = readFileStamp(stampFd_, 0);
      ownSql = "COMMIT";
      own.err = conn->run(ownSql);
      if (own.err && sqlite3_get_autocommit(conn->handle()) == 0) conn->run("ROLLBACK");
      if (!own.err && !readErr) stamp = seen;
    }
  }
  if (own.err) logStatement(loc, start, own, ownSql, {});
  for (const std::string& entry : laterEntries) base::writeOut(entry);
  return readErr ? readErr : own.err;
}

std::size_t Database::idleConnections() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return idle_.size();
}

Result Database::query(std::string_view sql, std::span<const Arg> args, RowFn onRow,
                       std::source_location loc, const base::Error* whenEmpty) {
  const Clock::time_point start = Clock::now();
  Result result;
  {
    Lease conn(*this);
    if (conn.error()) {
      result.err = conn.error();
    } else {
      result = conn->query(sql, args, onRow);
    }
  }
  if (!result.err && result.rows == 0 && whenEmpty != nullptr) result.err = *whenEmpty;
  logStatement(loc, start, result, sql, args);
  return result;
}

Result Database::Transaction::query(std::string_view sql, std::span<const Arg> args, RowFn onRow,
                                    std::source_location loc, const base::Error* whenEmpty) {
  const Clock::time_point start = Clock::now();
  Result result = conn_.query(sql, args, onRow);
  if (!result.err && result.rows == 0 && whenEmpty != nullptr) result.err = *whenEmpty;
  if (std::string entry = logEntry(loc, start, result, sql, args); !entry.empty()) {
    entries_.push_back(std::move(entry));
  }
  return result;
}

Result Database::probe(std::string_view sql, std::chrono::milliseconds lockWait,
                       std::source_location loc) {
  const Clock::time_point start = Clock::now();
  Result result;
  {
    Lease conn(*this);
    if (conn.error()) {
      result.err = conn.error();
    } else {
      const auto wait =
          std::clamp<std::chrono::milliseconds::rep>(lockWait.count(), 0, busyTimeoutMs_);
      sqlite3_busy_timeout(conn->handle(), static_cast<int>(wait));
      result = conn->query(sql, {}, [](const Row&) {});
      sqlite3_busy_timeout(conn->handle(), busyTimeoutMs_);
    }
  }
  logStatement(loc, start, result, sql, {});
  return result;
}

Result Database::exec(std::string_view sql, std::span<const Arg> args, std::source_location loc) {
  const Clock::time_point start = Clock::now();
  Result result;
  {
    Lease conn(*this);
    if (conn.error()) {
      result.err = conn.error();
    } else {
      result.rows = 0;
      sqlite3_stmt* stmt = nullptr;
      result.err = conn->prepare(sql, stmt);
      if (!result.err) {
        const int before = sqlite3_total_changes(conn->handle());
        std::int64_t stepped = 0;
        result.err = bindAll(stmt, args);
        if (!result.err) result.err = stepAll(stmt, stepped, nullptr, Row(stmt));
        sqlite3_reset(stmt);
        if (!result.err) {
          result.rows = sqlite3_total_changes(conn->handle()) - before;
          result.lastInsertId = sqlite3_last_insert_rowid(conn->handle());
        }
      }
    }
  }
  logStatement(loc, start, result, sql, args);
  return result;
}

Result Database::transact(std::string_view sql, std::span<const Arg> args,
                          std::source_location loc) {
  return transact(
      sql, args, [](Transaction&, const Result&) {}, loc);
}

// A write transaction on its way to the writer thread, on its caller's stack.
struct Database::Write {
  Write(std::string_view s, std::span<const Arg> a, AfterWrite f)
      : sql(s), args(a), after(f), start(Clock::now()) {}

  std::string_view sql;
  std::span<const Arg> args;
  AfterWrite after;
  Clock::time_point start;
  enum class State { Queued, Running, Done } state = State::Queued;
  Result result;
  std::vector<std::string> laterEntries;
  bool waitedForLock = false;  // it slept on the writer thread: counted by its caller
  // Shared: the caller may be gone as soon as it sees Done, before the
  // writer's notify, which is made outside the lock.
  std::shared_ptr<std::condition_variable> done = std::make_shared<std::condition_variable>();
};

// The transaction on `conn`; the busy timeout is what its wait left of it.
Result Database::runWrite(Connection& conn, const Write& w,
                          std::vector<std::string>& laterEntries) {
  Result result;
  sqlite3* handle = conn.handle();
  const auto waitedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - w.start).count();
  if (waitedMs > 0) {
    sqlite3_busy_timeout(handle, std::max<int>(0, busyTimeoutMs_ - static_cast<int>(waitedMs)));
  }
  result.rows = 0;
  result.err = conn.run("BEGIN");
  if (!result.err) {
    sqlite3_stmt* stmt = nullptr;
    result.err = conn.prepare(w.sql, stmt);
    if (!result.err) {
      std::int64_t stepped = 0;
      result.err = bindAll(stmt, w.args);
      if (!result.err) result.err = stepAll(stmt, stepped, nullptr, Row(stmt));
      sqlite3_reset(stmt);
    }
    if (!result.err) {
      Result written;
      written.rows = sqlite3_changes(handle);
      written.lastInsertId = sqlite3_last_insert_rowid(handle);
      Transaction tx(conn);
      w.after(tx, written);
      laterEntries = std::move(tx.entries_);
      result.err = conn.run("COMMIT");
      if (!result.err) {
        result.rows = written.rows;
        result.lastInsertId = written.lastInsertId;
      }
    }
    // A failed statement may already have ended the transaction.
    if (result.err && sqlite3_get_autocommit(handle) == 0) conn.run("ROLLBACK");
  }
  if (waitedMs > 0) sqlite3_busy_timeout(handle, busyTimeoutMs_);
  return result;
}

void Database::refuseWork() {
  refusing_.store(true);
  // Writes waiting for their turn see it now rather than at their deadline.
  std::lock_guard<std::mutex> guard(writesMutex_);
  for (Write* w : writes_) w->done->notify_all();
}

void Database::writerLoop() {
  std::unique_lock<std::mutex> lock(writesMutex_);
  for (;;) {
    writesWake_.wait(lock, [&] { return stopping_ || !writes_.empty(); });
    if (writes_.empty()) return;
    Write* w = writes_.front();
    writes_.pop_front();
    w->state = Write::State::Running;
    lock.unlock();
    Result result;
    std::vector<std::string> laterEntries;
    if (refusing_.load()) {
      result.err = refusedWork();
    } else if (!writerConn_) {
      // Opening may itself wait on the file's lock.
      auto [conn, err] = acquire();
      writerConn_ = std::move(conn);
      result.err = std::move(err);
    }
    if (writerConn_ && !result.err) result = runWrite(*writerConn_, *w, laterEntries);
    const bool waited = std::exchange(sleptForLock, false);
    lock.lock();
    w->result = std::move(result);
    w->laterEntries = std::move(laterEntries);
    w->waitedForLock = waited;
    w->state = Write::State::Done;
    // Woken after the lock is released, the caller takes it at once instead
    // of waking only to wait for it.
    const std::shared_ptr<std::condition_variable> done = w->done;
    lock.unlock();
    done->notify_one();
    lock.lock();
  }
}

Result Database::transact(std::string_view sql, std::span<const Arg> args, AfterWrite after,
                          std::source_location loc) {
  Write w(sql, args, after);
#if defined(__SANITIZE_THREAD__)
  // A steady-clock deadline waits with pthread_cond_clockwait, which GCC
  // 12's ThreadSanitizer does not intercept; its builds wait for the same
  // time on the system clock instead.
  const auto deadline =
      std::chrono::system_clock::now() + std::chrono::milliseconds(busyTimeoutMs_);
#else
  const auto deadline = w.start + std::chrono::milliseconds(busyTimeoutMs_);
#endif
  bool ownTurn = false;
  {
    std::unique_lock<std::mutex> lock(writesMutex_);
    if (!writer_.joinable()) writer_ = std::thread([this] { writerLoop(); });
    writes_.push_back(&w);
    writesWake_.notify_one();
    while (w.state != Write::State::Done) {
      if (w.state == Write::State::Queued && refusing_.load()) {
        writes_.erase(std::find(writes_.begin(), writes_.end(), &w));
        w.result.err = refusedWork();
        break;
      }
      if (w.state == Write::State::Running) {
        w.done->wait(lock);
      } else if (w.done->wait_until(lock, deadline) == std::cv_status::timeout &&
                 w.state == Write::State::Queued) {
        // Waited the busy timeout for the turn: the engine's lock decides.
        writes_.erase(std::find(writes_.begin(), writes_.end(), &w));
        ownTurn = true;
        break;
      }
    }
  }
  if (ownTurn) {
    // A connection opened now has no wait left for the file's lock either.
    auto [conn, err] = acquire(0);
    if (err) {
      w.result.err = std::move(err);
    } else {
      w.result = runWrite(*conn, w, w.laterEntries);
      release(std::move(conn));
    }
  }
  if (w.waitedForLock) sleptForLock = true;
  logStatement(loc, w.start, w.result, sql, args);
  for (const std::string& entry : w.laterEntries) base::writeOut(entry);
  return w.result;
}

Result Database::columnNames(std::string_view sql, std::vector<std::string>& names,
                             std::source_location loc) {
  const Clock::time_point start = Clock::now();
  Result result;
  names.clear();
  {
    Lease conn(*this);
    if (conn.error()) {
      result.err = conn.error();
    } else {
      result.rows = 0;
      sqlite3_stmt* stmt = nullptr;
      result.err = conn->prepare(sql, stmt);
      if (!result.err) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
          result.rows = 1;
        } else if (rc != SQLITE_DONE) {
          result.err = engineError(conn->handle());
        }
        if (!result.err) {
          const int count = sqlite3_column_count(stmt);
          names.reserve(static_cast<std::size_t>(count));
          for (int i = 0; i < count; ++i) names.emplace_back(sqlite3_column_name(stmt, i));
        }
        sqlite3_reset(stmt);
      }
    }
  }
  logStatement(loc, start, result, sql, {});
  return result;
}

}  // namespace sqlite
