#pragma once

// A small RAII layer over the SQLite C API: a pool of connections opened on
// demand, prepared statements cached per connection, bound values, one-statement
// transactions and the statement log of failed and slow statements.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

struct sqlite3_stmt;

namespace base {
class ChangeQueue;
class FileWatch;
}  // namespace base

namespace sqlite {

inline constexpr int kDefaultBusyTimeoutMs = 5000;

// A value bound to one mark of a statement. A text is bound without a copy:
// it must stay alive until the call that binds it returns. A time is stored as
// its stored text (base::formatStored).
using Arg = std::variant<std::nullptr_t, std::int64_t, std::uint64_t, std::string_view, base::Time>;

// The current row of a running statement; valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int columns() const;
  std::string_view name(int col) const;
  bool isNull(int col) const;
  // The value as text; NULL reads as the empty text.
  std::string_view text(int col) const;
  std::int64_t integer(int col) const;
  // NULL reads as nothing. A column declared date, datetime or timestamp reads
  // a text with base::parseStored and an integer with base::fromStoredInteger;
  // any other value reads as the unset time.
  std::optional<base::Time> time(int col) const;

 private:
  bool isTimeColumn(int col) const;

  sqlite3_stmt* stmt_;
  // The declared types of the first 64 columns, looked up once per statement
  // run rather than once per row.
  mutable std::uint64_t typeKnown_ = 0;
  mutable std::uint64_t typeIsTime_ = 0;
};

// A non-owning reference to a callable, so that the row callback costs no
// allocation.
template <class Sig>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, A...>)
      FunctionRef(F&& f)  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(obj))(std::forward<A>(a)...);
        }) {}

  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

using RowFn = FunctionRef<void(const Row&)>;

struct Result {
  base::Error err;
  // Rows read (queries) or changed (writes); -1 when the statement never ran.
  std::int64_t rows = -1;
  std::int64_t lastInsertId = 0;
};

class Connection;

class Database {
 public:
  // Statements run on the connection of an open transaction (see transact).
  class Transaction {
   public:
    // As Database::query, inside the transaction. Its statement-log entry is
    // written after the transaction's own.
    Result query(std::string_view sql, std::span<const Arg> args, RowFn onRow,
                 std::source_location loc = std::source_location::current(),
                 const base::Error* whenEmpty = nullptr);

   private:
    friend class Database;
    explicit Transaction(Connection& conn) : conn_(conn) {}
    Connection& conn_;
    std::vector<std::string> entries_;
  };
  // Runs after a successful write, before COMMIT; gets the write's result.
  using AfterWrite = FunctionRef<void(Transaction&, const Result&)>;

  // Opens the pool and makes a first connection to check that the file can be
  // used. On failure the opening error entry is written to standard output,
  // naming `loc`, and the engine's error is returned.
  static std::pair<std::unique_ptr<Database>, base::Error> open(
      std::string path, int busyTimeoutMs = kDefaultBusyTimeoutMs,
      std::source_location loc = std::source_location::current());

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs a reading statement and hands each row to `onRow`. When no row comes
  // back and `whenEmpty` is given, that error is the result (logged as a
  // failure like any other).
  Result query(std::string_view sql, std::span<const Arg> args, RowFn onRow,
               std::source_location loc = std::source_location::current(),
               const base::Error* whenEmpty = nullptr);

  // Runs a reading statement for its success alone, waiting at most
  // `lockWait` (and never past the busy timeout) for the file's lock.
  Result probe(std::string_view sql, std::chrono::milliseconds lockWait,
               std::source_location loc = std::source_location::current());

  // Runs one statement in autocommit mode.
  Result exec(std::string_view sql, std::span<const Arg> args = {},
              std::source_location loc = std::source_location::current());

  // BEGIN, the statement, COMMIT; on any failure ROLLBACK and the engine's
  // error. lastInsertId is the row id of an INSERT. The write transactions of
  // one Database run one after another on a writer thread of its own, on a
  // connection of its own: waiting on the engine's file lock would mean
  // sleeping in steps of milliseconds, and handing the turn from thread to
  // thread a wake-up between commits; the writer goes from one commit
  // straight to the next, its pages still fresh. No transaction waits for
  // its turn longer than the busy timeout, which the wait also uses up: past
  // it, it runs on the caller's thread and the engine's lock decides.
  Result transact(std::string_view sql, std::span<const Arg> args,
                  std::source_location loc = std::source_location::current());
  // The same, with `after` run on the same connection once the statement has
  // succeeded and before COMMIT, so that reading back what was written needs
  // no lock of its own. Its failures are its own: they do not undo the write.
  Result transact(std::string_view sql, std::span<const Arg> args, AfterWrite after,
                  std::source_location loc = std::source_location::current());

  // Runs a query for its result columns (at most one row is stepped) and
  // returns their names.
  Result columnNames(std::string_view sql, std::vector<std::string>& names,
                     std::source_location loc = std::source_location::current());

  // Runs `reads` in one read transaction on one connection, so that all its
  // statements see one state of the file, and sets `stamp` to that state's
  // file stamp. The stamp is left empty when a statement or the COMMIT
  // failed, or the file gives no stamp.
  using Reads = FunctionRef<base::Error(Transaction&)>;
  base::Error read(Reads reads, std::optional<std::uint32_t>& stamp,
                   std::source_location loc = std::source_location::current());

  // The file's change counter as the file holds it now, which every commit by
  // any process changes; a result read with stamp S stays the file's content
  // for as long as this gives S. It is read without the engine's lock and
  // never waits, not even for the disk: empty when the header is not in
  // memory, and for a file in WAL mode, whose commits leave the counter alone.
  std::optional<std::uint32_t> fileStamp() const;
  // The same for a request whose stages looked at the queue of file events
  // after it arrived and saw `looked` (web::Request::looked): without
  // reading the file while the watch of it has counted no change since
  // this thread last read it. Read as above without a watch or a look.
  std::optional<std::uint32_t> fileStamp(std::uint64_t looked) const;
  // Watches the file that fileStamp reads through `queue`, the one that
  // requests are looked at with; before any request. Nothing when the file
  // cannot be watched.
  void watchFile(std::shared_ptr<base::ChangeQueue> queue);

  // Connections waiting in the pool.
  std::size_t idleConnections() const;

  // The open file is no longer the one its name leads to: it was removed,
  // or renamed or replaced, and the engine refuses every write to it. The
  // connections open already read it still; no more are opened.
  bool fileMoved() const;
  static constexpr std::string_view kFileMoved =
      "the database file was moved or removed while open";

  // From now on every call fails at once instead of waiting for the file's
  // lock; calls under way finish. For a stop, once no request awaits the
  // answers.
  void refuseWork();

 private:
  class Lease;

  Database(std::string path, int busyTimeoutMs);
  // A connection from the pool, or a new one; opening one waits at most
  // `openWaitMs` on the file's lock (the busy timeout when negative).
  std::pair<std::unique_ptr<Connection>, base::Error> acquire(int openWaitMs = -1);
  void release(std::unique_ptr<Connection> conn);

  const std::string path_;
  const int busyTimeoutMs_;
  // The file opened for fileStamp alone. Closing a descriptor of the file
  // drops every lock the engine holds on it in this process, so it is
  // closed after every connection.
  int stampFd_ = -1;
  // Its watch, and a number of its own for the stamps each thread keeps.
  std::shared_ptr<base::FileWatch> watch_;
  std::uint64_t watchId_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::atomic<bool> refusing_{false};

  struct Write;
  void writerLoop();
  Result runWrite(Connection& conn, const Write& w, std::vector<std::string>& laterEntries);
  std::mutex writesMutex_;
  std::condition_variable writesWake_;
  std::deque<Write*> writes_;  // waiting for the writer, oldest first
  bool stopping_ = false;
  std::unique_ptr<Connection> writerConn_;  // the writer thread's alone
  std::thread writer_;                      // started by the first write
};

}  // namespace sqlite
