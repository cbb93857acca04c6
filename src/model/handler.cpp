#include "model/handler.hpp"
#include "base/ascii.hpp"

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

namespace model {

namespace {

using sqlite::Arg;
using Here = std::source_location;

// ---- Records and their columns ------------------------------------------

// Calls f(column, field) for every column of the record's table, in column
// order; the record header comes first, `id` leading.
template <class M, class F>
void visitHeader(M& m, F& f) {
  f(std::string_view("id"), m.ID);
  f(std::string_view("created_at"), m.CreatedAt);
  f(std::string_view("updated_at"), m.UpdatedAt);
  f(std::string_view("deleted_at"), m.DeletedAt);
}

template <class R, class F>
void visitColumns(R& r, F&& f) {
  visitHeader(r, f);
  using T = std::remove_const_t<R>;
  if constexpr (std::is_same_v<T, Device>) {
    f(std::string_view("did"), r.DID);
    f(std::string_view("dname"), r.DName);
    f(std::string_view("type"), r.Type);
    f(std::string_view("cid"), r.CID);
    f(std::string_view("sid"), r.SID);
    f(std::string_view("sname"), r.SName);
  } else if constexpr (std::is_same_v<T, Controller>) {
    f(std::string_view("cid"), r.CID);
    f(std::string_view("cname"), r.CName);
    f(std::string_view("key"), r.Key);
  } else {
    static_assert(std::is_same_v<T, Service>);
    f(std::string_view("sname"), r.SName);
    f(std::string_view("sid"), r.SID);
    f(std::string_view("ndevs"), r.NumOfDevs);
    f(std::string_view("addr"), r.Addr);
  }
}

template <class R>
struct Table;

template <>
struct Table<Device> {
  static constexpr std::size_t kColumns = 10;
  static constexpr std::string_view kName = "devices";
  static constexpr std::string_view kInsert =
      "INSERT INTO `devices` (`created_at`,`updated_at`,`deleted_at`,`did`,`dname`,`type`,`cid`,"
      "`sid`,`sname`) VALUES (?,?,?,?,?,?,?,?,?)";
  static constexpr std::string_view kInsertWithId =
      "INSERT INTO `devices` (`id`,`created_at`,`updated_at`,`deleted_at`,`did`,`dname`,`type`,"
      "`cid`,`sid`,`sname`) VALUES (?,?,?,?,?,?,?,?,?,?)";
  static constexpr std::string_view kList = "SELECT * FROM `devices` WHERE deleted_at IS NULL";
};

template <>
struct Table<Controller> {
  static constexpr std::size_t kColumns = 7;
  static constexpr std::string_view kName = "controllers";
  static constexpr std::string_view kInsert =
      "INSERT INTO `controllers` (`created_at`,`updated_at`,`deleted_at`,`cid`,`cname`,`key`) "
      "VALUES (?,?,?,?,?,?)";
  static constexpr std::string_view kInsertWithId =
      "INSERT INTO `controllers` (`id`,`created_at`,`updated_at`,`deleted_at`,`cid`,`cname`,"
      "`key`) VALUES (?,?,?,?,?,?,?)";
  static constexpr std::string_view kList = "SELECT * FROM `controllers` WHERE deleted_at IS NULL";
};

template <>
struct Table<Service> {
  static constexpr std::size_t kColumns = 8;
  static constexpr std::string_view kName = "services";
  static constexpr std::string_view kInsert =
      "INSERT INTO `services` (`created_at`,`updated_at`,`deleted_at`,`sname`,`sid`,`ndevs`,"
      "`addr`) VALUES (?,?,?,?,?,?,?)";
  static constexpr std::string_view kInsertWithId =
      "INSERT INTO `services` (`id`,`created_at`,`updated_at`,`deleted_at`,`sname`,`sid`,`ndevs`,"
      "`addr`) VALUES (?,?,?,?,?,?,?,?)";
  static constexpr std::string_view kList = "SELECT * FROM `services` WHERE deleted_at IS NULL";
};

// A lookup of the first live row by one condition, with and without the
// target's own id.
struct Lookup {
  std::string_view sql;
  std::string_view sqlWithId;
};

constexpr Lookup kControllerByCid{
    "SELECT * FROM `controllers` WHERE cid=? AND deleted_at IS NULL ORDER BY `controllers`.`id` "
    "LIMIT 1",
    "SELECT * FROM `controllers` WHERE cid=? AND `controllers`.`id` = ? AND deleted_at IS NULL "
    "ORDER BY `controllers`.`id` LIMIT 1"};
constexpr Lookup kDeviceByDid{
    "SELECT * FROM `devices` WHERE did=? AND deleted_at IS NULL ORDER BY `devices`.`id` LIMIT 1",
    "SELECT * FROM `devices` WHERE did=? AND `devices`.`id` = ? AND deleted_at IS NULL ORDER BY "
    "`devices`.`id` LIMIT 1"};
constexpr Lookup kServiceBySname{
    "SELECT * FROM `services` WHERE sname=? AND deleted_at IS NULL ORDER BY `services`.`id` "
    "LIMIT 1",
    "SELECT * FROM `services` WHERE sname=? AND `services`.`id` = ? AND deleted_at IS NULL "
    "ORDER BY `services`.`id` LIMIT 1"};
constexpr Lookup kServiceBySid{
    "SELECT * FROM `services` WHERE sid=? AND deleted_at IS NULL ORDER BY `services`.`id` LIMIT 1",
    "SELECT * FROM `services` WHERE sid=? AND `services`.`id` = ? AND deleted_at IS NULL ORDER BY "
    "`services`.`id` LIMIT 1"};

// Soft deletions: only the deletion time is set, as a live row turns deleted.
constexpr std::string_view kDeleteDeviceByDid =
    "UPDATE `devices` SET `deleted_at`=? WHERE did=? AND deleted_at IS NULL";
constexpr std::string_view kDeleteControllerByCid =
    "UPDATE `controllers` SET `deleted_at`=? WHERE cid=? AND deleted_at IS NULL";

// Counting the rows is all the listing needs of the devices, so they are
// counted rather than read whole: for every service name in one pass over
// the table, as a count per service would scan it once per service, holding
// the read (and every writer out) for as long. Only text names count, as
// they would for sname=? with a text.
constexpr std::string_view kCountDevicesBySname =
    "SELECT sname, count(*) FROM `devices` WHERE deleted_at IS NULL AND typeof(sname) = 'text' "
    "GROUP BY sname";

Arg toArg(std::uint64_t v) { return v; }
Arg toArg(std::int64_t v) { return v; }
Arg toArg(const std::string& v) { return std::string_view(v); }
Arg toArg(const base::Time& v) { return v; }
Arg toArg(const std::optional<base::Time>& v) { return v ? Arg(*v) : Arg(nullptr); }

bool isEmpty(std::uint64_t v) { return v == 0; }
bool isEmpty(std::int64_t v) { return v == 0; }
bool isEmpty(const std::string& v) { return v.empty(); }
bool isEmpty(const base::Time& v) { return v.isZero(); }
bool isEmpty(const std::optional<base::Time>& v) { return !v.has_value(); }

void assign(std::uint64_t& f, const sqlite::Row& row, int col) {
  f = static_cast<std::uint64_t>(row.integer(col));
}
void assign(std::int64_t& f, const sqlite::Row& row, int col) { f = row.integer(col); }
void assign(std::string& f, const sqlite::Row& row, int col) { f.assign(row.text(col)); }
void assign(base::Time& f, const sqlite::Row& row, int col) {
  f = row.time(col).value_or(base::Time{});
}
void assign(std::optional<base::Time>& f, const sqlite::Row& row, int col) { f = row.time(col); }

template <class R>
const std::array<std::string_view, Table<R>::kColumns>& fieldColumns() {
  static const auto names = [] {
    std::array<std::string_view, Table<R>::kColumns> out{};
    R probe;
    std::size_t k = 0;
    visitColumns(probe, [&](std::string_view column, auto&) { out[k++] = column; });
    return out;
  }();
  return names;
}

// Fills records from the rows of one statement; the columns are matched to
// fields by name once, on the first row. Columns the record does not know are
// passed over; fields without a column keep their value.
template <class R>
class RowReader {
 public:
  void read(const sqlite::Row& row, R& rec) {
    if (!mapped_) map(row);
    std::size_t k = 0;
    visitColumns(rec, [&](std::string_view, auto& field) {
      const int col = colOf_[k++];
      if (col >= 0) assign(field, row, col);
    });
  }

 private:
  void map(const sqlite::Row& row) {
    colOf_.fill(-1);
    const auto& names = fieldColumns<R>();
    for (int i = 0; i < row.columns(); ++i) {
      const std::string_view name = row.name(i);
      for (std::size_t k = 0; k < names.size(); ++k) {
        if (colOf_[k] < 0 && base::equalsIgnoreCase(name, names[k])) colOf_[k] = i;
      }
    }
    mapped_ = true;
  }

  std::array<int, Table<R>::kColumns> colOf_{};
  bool mapped_ = false;
};

// ---- The four shared steps ------------------------------------------------

// The first live row that satisfies the condition (and has the target's id
// when it has one) goes into the target; none gives ErrRecordNotFound and
// leaves the target alone.
// `Q` is the store or an open transaction of it.
template <class Q, class R>
base::Error lookup(Q& db, const Lookup& by, std::string_view value, R& target,
                   Here loc = Here::current()) {
  const bool withId = target.ID != 0;
  const Arg args[] = {value, target.ID};
  RowReader<R> reader;
  return db
      .query(
          withId ? by.sqlWithId : by.sql, std::span<const Arg>(args, withId ? 2 : 1),
          [&](const sqlite::Row& row) { reader.read(row, target); }, loc, &ErrRecordNotFound)
      .err;
}

// `Q` is the store or an open transaction of it.
template <class R, class Q>
std::pair<std::vector<R>, base::Error> list(Q& db, Here loc = Here::current()) {
  std::vector<R> out;
  RowReader<R> reader;
  const sqlite::Result res = db.query(
      Table<R>::kList, {}, [&](const sqlite::Row& row) { reader.read(row, out.emplace_back()); },
      loc);
  if (res.err) return {{}, res.err};
  return {std::move(out), {}};
}

// Inserts the record; with `reread`, reads it back in the same transaction by
// that lookup of `value` (the re-read only refreshes the record: the inserted
// values stand if it fails).
template <class R>
base::Error insert(sqlite::Database& db, R& rec, const Lookup* reread = nullptr,
                   std::string_view value = {}, Here loc = Here::current()) {
  const base::Time now = base::now();
  if (rec.CreatedAt.isZero()) rec.CreatedAt = now;
  if (rec.UpdatedAt.isZero()) rec.UpdatedAt = now;

  // `id` only when the record names one; otherwise the engine picks the next.
  const bool withId = rec.ID != 0;
  std::array<Arg, Table<R>::kColumns> args;
  std::size_t n = 0;
  bool isId = true;
  visitColumns(std::as_const(rec), [&](std::string_view, const auto& field) {
    if (std::exchange(isId, false) && !withId) return;
    args[n++] = toArg(field);
  });
  R fresh;
  const auto readBack = [&](sqlite::Database::Transaction& tx, const sqlite::Result& written) {
    if (reread == nullptr) return;
    fresh = rec;
    fresh.ID = static_cast<std::uint64_t>(written.lastInsertId);
    lookup(tx, *reread, value, fresh, loc);
  };
  const sqlite::Result res = db.transact(withId ? Table<R>::kInsertWithId : Table<R>::kInsert,
                                         std::span<const Arg>(args.data(), n), readBack, loc);
  if (res.err) return res.err;
  if (reread != nullptr) {
    rec = std::move(fresh);
  } else {
    rec.ID = static_cast<std::uint64_t>(res.lastInsertId);
  }
  return {};
}

// Sets updated_at to now and every non-empty field of `values` (never id) on
// the live rows that satisfy `where`.
// `after` runs in the same transaction once the update has succeeded.
template <class R>
base::Error update(sqlite::Database& db, std::string_view where, std::string_view value,
                   const R& values, sqlite::Database::AfterWrite after,
                   Here loc = Here::current()) {
  std::array<Arg, Table<R>::kColumns + 1> args;
  std::size_t n = 0;
  std::string sql;
  sql.reserve(160);
  sql.append("UPDATE `").append(Table<R>::kName).append("` SET `updated_at`=?");
  args[n++] = base::now();
  bool isId = true;
  visitColumns(values, [&](std::string_view column, const auto& field) {
    if (std::exchange(isId, false) || column == "updated_at" || isEmpty(field)) return;
    sql.append(",`").append(column).append("`=?");
    args[n++] = toArg(field);
  });
  sql.append(" WHERE ").append(where).append(" AND deleted_at IS NULL");
  args[n++] = value;
  return db.transact(sql, std::span<const Arg>(args.data(), n), after, loc).err;
}

// Sets the deletion time of the live rows that `sql` chooses by `value`, in
// a transaction of its own; no such row is ErrRecordNotFound.
base::Error softDelete(sqlite::Database& db, std::string_view sql, std::string_view value,
                       Here loc = Here::current()) {
  const Arg args[] = {base::now(), value};
  const sqlite::Result res = db.transact(sql, args, loc);
  if (res.err) return res.err;
  return res.rows == 0 ? ErrRecordNotFound : base::Error();
}

// ---- Schema -----------------------------------------------------------------

struct Column {
  std::string_view name;
  std::string_view type;
};

struct Index {
  std::string_view name;
  std::string_view sql;
};

struct Schema {
  std::string_view table;
  std::string_view create;
  std::string_view sampleRow;
  std::span<const Column> columns;
  std::span<const Index> indexes;
};

constexpr Column kDeviceColumns[] = {{"id", "integer"},
                                     {"created_at", "datetime"},
                                     {"updated_at", "datetime"},
                                     {"deleted_at", "datetime"},
                                     {"did", "text"},
                                     {"dname", "text"},
                                     {"type", "text"},
                                     {"cid", "text"},
                                     {"sid", "text"},
                                     {"sname", "text"}};
constexpr Index kDeviceIndexes[] = {
    {"idx_devices_d_id", "CREATE UNIQUE INDEX `idx_devices_d_id` ON `devices`(`did`)"},
    {"idx_devices_deleted_at", "CREATE INDEX `idx_devices_deleted_at` ON `devices`(`deleted_at`)"}};

constexpr Column kControllerColumns[] = {{"id", "integer"},
                                         {"created_at", "datetime"},
                                         {"updated_at", "datetime"},
                                         {"deleted_at", "datetime"},
                                         {"cid", "text"},
                                         {"cname", "text"},
                                         {"key", "text"}};
constexpr Index kControllerIndexes[] = {
    {"idx_controllers_c_id", "CREATE UNIQUE INDEX `idx_controllers_c_id` ON `controllers`(`cid`)"},
    {"idx_controllers_deleted_at",
     "CREATE INDEX `idx_controllers_deleted_at` ON `controllers`(`deleted_at`)"}};

constexpr Column kServiceColumns[] = {{"id", "integer"},          {"created_at", "datetime"},
                                      {"updated_at", "datetime"}, {"deleted_at", "datetime"},
                                      {"sname", "text"},          {"sid", "text"},
                                      {"ndevs", "integer"},       {"addr", "text"}};
constexpr Index kServiceIndexes[] = {
    {"idx_services_deleted_at",
     "CREATE INDEX `idx_services_deleted_at` ON `services`(`deleted_at`)"}};

constexpr Schema kDeviceSchema{
    "devices",
    "CREATE TABLE `devices` (`id` integer,`created_at` datetime,`updated_at` datetime,"
    "`deleted_at` datetime,`did` text,`dname` text,`type` text,`cid` text,`sid` text,"
    "`sname` text,PRIMARY KEY (`id`))",
    "SELECT * FROM `devices` LIMIT 1", kDeviceColumns, kDeviceIndexes};
constexpr Schema kControllerSchema{
    "controllers",
    "CREATE TABLE `controllers` (`id` integer,`created_at` datetime,`updated_at` datetime,"
    "`deleted_at` datetime,`cid` text,`cname` text,`key` text,PRIMARY KEY (`id`))",
    "SELECT * FROM `controllers` LIMIT 1", kControllerColumns, kControllerIndexes};
constexpr Schema kServiceSchema{
    "services",
    "CREATE TABLE `services` (`id` integer,`created_at` datetime,`updated_at` datetime,"
    "`deleted_at` datetime,`sname` text,`sid` text,`ndevs` integer,`addr` text,"
    "PRIMARY KEY (`id`))",
    "SELECT * FROM `services` LIMIT 1", kServiceColumns, kServiceIndexes};

// Creates the table and its indexes, or adds what an existing table lacks.
// Failures are only statement-logged: the first one ends the work on this
// table and the opening goes on.
void migrate(sqlite::Database& db, const Schema& schema) {
  std::int64_t tables = 0;
  const Arg table[] = {schema.table};
  if (db.query("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?", table,
               [&](const sqlite::Row& row) { tables = row.integer(0); })
          .err) {
    return;
  }
  if (tables == 0) {
    if (db.exec(schema.create).err) return;
    for (const Index& index : schema.indexes) {
      if (db.exec(index.sql).err) return;
    }
    return;
  }

  std::vector<std::string> present;
  if (db.columnNames(schema.sampleRow, present).err) return;
  for (const Column& column : schema.columns) {
    bool found = false;
    for (const std::string& name : present)
      found = found || base::equalsIgnoreCase(name, column.name);
    if (found) continue;
    std::string alter = "ALTER TABLE `";
    alter.append(schema.table).append("` ADD `").append(column.name).append("` ");
    alter.append(column.type);
    if (db.exec(alter).err) return;
  }
  for (const Index& index : schema.indexes) {
    std::int64_t indexes = 0;
    const Arg args[] = {std::string_view("index"), schema.table, index.name};
    if (db.query("SELECT count(*) FROM sqlite_master WHERE type = ? AND tbl_name = ? AND name = ?",
                 args, [&](const sqlite::Row& row) { indexes = row.integer(0); })
            .err) {
      return;
    }
    if (indexes == 0 && db.exec(index.sql).err) return;
  }
}

// Makes AddService's lookup and insert one step for every store in the
// process, so two calls for the same new name cannot both insert a row.
std::mutex addServiceMutex;

}  // namespace

dbHandler::dbHandler(std::unique_ptr<sqlite::Database> db) : db_(std::move(db)) {}

std::pair<Controller, base::Error> dbHandler::AddController(std::string_view r) {
  Controller c;
  if (base::Error err = decode(r, c)) return {Controller{}, std::move(err)};
  c.CID = base::newUuid();
  c.Key = c.CID;
  const std::string cid = c.CID;
  if (base::Error err = insert(*db_, c, &kControllerByCid, cid)) {
    return {Controller{}, std::move(err)};
  }
  base::writeOut(printForm(c) + "\n");
  return {std::move(c), {}};
}

base::Error dbHandler::AddDevice(Device& device) {
  const std::string did = device.DID;
  return insert(*db_, device, &kDeviceByDid, did);
}

base::Error dbHandler::AddService(const std::string& name) {
  std::lock_guard<std::mutex> guard(addServiceMutex);
  Service found;
  base::Error err = lookup(*db_, kServiceBySname, name, found);
  if (!err) return {};
  if (!err.is(ErrRecordNotFound)) return err;
  Service created;
  created.SName = name;
  return insert(*db_, created);
}

std::pair<std::string, base::Error> dbHandler::GetAddr(const std::string& sid) {
  if (auto kept = keptAddr(sid, base::ChangeQueue::kNoLook)) return {std::move(*kept), {}};
  Service s;
  std::optional<std::uint32_t> stamp;
  base::Error err = db_->read(
      [&](sqlite::Database::Transaction& tx) { return lookup(tx, kServiceBySid, sid, s); }, stamp);
  if (err) return {std::string(), err};
  if (stamp) {
    std::lock_guard<std::mutex> guard(addrs_.mutex);
    if (addrs_.stamp != stamp) {
      addrs_.bySid.clear();
      addrs_.stamp = stamp;
    }
    if (addrs_.bySid.size() < kKeptRecords) addrs_.bySid.emplace(sid, s.Addr);
  }
  return {std::move(s.Addr), {}};
}

std::optional<std::string> dbHandler::keptAddr(const std::string& sid, std::uint64_t looked) {
  const std::optional<std::uint32_t> now = db_->fileStamp(looked);
  if (!now) return std::nullopt;
  std::lock_guard<std::mutex> guard(addrs_.mutex);
  if (addrs_.stamp != now) return std::nullopt;
  const auto it = addrs_.bySid.find(sid);
  if (it == addrs_.bySid.end()) return std::nullopt;
  return it->second;
}

// ---- Lists kept while the file is unchanged ------------------------------

template <class R>
std::shared_ptr<const std::vector<R>> dbHandler::Kept<R>::get(const sqlite::Database& db) const {
  const std::optional<std::uint32_t> now = db.fileStamp();
  if (!now) return nullptr;
  std::lock_guard<std::mutex> guard(mutex);
  return list && stamp == *now ? list : nullptr;
}

template <class R>
void dbHandler::Kept<R>::keep(const std::vector<R>& fresh, std::optional<std::uint32_t> at) {
  if (!at || fresh.size() > kKeptRecords) return;
  auto copy = std::make_shared<const std::vector<R>>(fresh);
  std::lock_guard<std::mutex> guard(mutex);
  list = std::move(copy);
  stamp = *at;
}

std::shared_ptr<const std::vector<Controller>> dbHandler::keptControllers() {
  return controllers_.get(*db_);
}

std::shared_ptr<const std::vector<Service>> dbHandler::keptServices() {
  return services_.get(*db_);
}

// The kept list while the file shows its stamp; else `reads` fills a fresh
// one in one read transaction, and it is kept at that read's stamp.
template <class R, class Reads>
std::pair<std::vector<R>, base::Error> dbHandler::readKept(Kept<R>& kept, Reads reads) {
  if (auto list = kept.get(*db_)) return {*list, {}};
  std::vector<R> fresh;
  std::optional<std::uint32_t> stamp;
  base::Error err =
      db_->read([&](sqlite::Database::Transaction& tx) { return reads(tx, fresh); }, stamp);
  if (err) return {{}, std::move(err)};
  kept.keep(fresh, stamp);
  return {std::move(fresh), {}};
}

std::pair<std::vector<Controller>, base::Error> dbHandler::GetControllers() {
  return readKept(controllers_,
                  [](sqlite::Database::Transaction& tx, std::vector<Controller>& out) {
                    auto [read, err] = list<Controller>(tx);
                    out = std::move(read);
                    return err;
                  });
}

std::tuple<std::vector<Device>, std::int64_t, base::Error> dbHandler::GetDevices() {
  auto [devices, err] = list<Device>(*db_);
  if (err) return {std::vector<Device>{}, -1, std::move(err)};
  const auto count = static_cast<std::int64_t>(devices.size());
  return {std::move(devices), count, {}};
}

// The services and their counts in one read, so that the counts belong to
// the list they are given with.
std::pair<std::vector<Service>, base::Error> dbHandler::GetServices() {
  return readKept(services_, [](sqlite::Database::Transaction& tx, std::vector<Service>& out) {
    auto [read, err] = list<Service>(tx);
    if (err) return err;
    // No service, nothing to count: the devices table is not read at all.
    std::unordered_map<std::string, std::int64_t> counts;
    if (!read.empty()) {
      const sqlite::Result res = tx.query(kCountDevicesBySname, {}, [&](const sqlite::Row& row) {
        counts.emplace(row.text(0), row.integer(1));
      });
      if (res.err) return res.err;
    }
    for (Service& s : read) {
      const auto it = counts.find(s.SName);
      s.NumOfDevs = it == counts.end() ? 0 : it->second;
    }
    out = std::move(read);
    return base::Error();
  });
}

bool dbHandler::IsExistController(const std::string& cid) {
  Controller c;
  base::Error err = lookup(*db_, kControllerByCid, cid, c);
  if (!err) return true;
  base::writeOut(err.text() + "\n");
  return false;
}

std::pair<Service, base::Error> dbHandler::UpdateService(const std::string& name,
                                                         const std::string& addr) {
  Service values;
  values.SName = name;
  values.SID = base::newUuid();
  values.Addr = addr;
  // Nothing found leaves the empty record, which is still the answer.
  Service s;
  const auto readBack = [&](sqlite::Database::Transaction& tx, const sqlite::Result&) {
    lookup(tx, kServiceBySname, name, s);
  };
  if (base::Error err = update(*db_, "sname = ?", name, values, readBack)) {
    return {Service{}, err};
  }
  return {std::move(s), {}};
}

base::Error dbHandler::DeleteDevice(const std::string& did) {
  return softDelete(*db_, kDeleteDeviceByDid, did);
}

base::Error dbHandler::DeleteController(const std::string& cid) {
  return softDelete(*db_, kDeleteControllerByCid, cid);
}

base::Error dbHandler::Ping(std::chrono::milliseconds lockWait) {
  // Each table's first page: a missing table or an unreadable file fails.
  static constexpr std::string_view kTouchTables =
      "SELECT (SELECT 1 FROM `controllers` LIMIT 1), (SELECT 1 FROM `devices` LIMIT 1), "
      "(SELECT 1 FROM `services` LIMIT 1)";
  if (base::Error err = db_->probe(kTouchTables, lockWait).err) return err;
  // Reads still answer from the file that was open; writes fail.
  if (db_->fileMoved()) return base::Error(std::string(sqlite::Database::kFileMoved));
  return base::Error();
}

std::pair<std::unique_ptr<DBHandler>, base::Error> newSqliteHandler(const std::string& path,
                                                                    int busyTimeoutMs) {
  auto [db, err] = sqlite::Database::open(path, busyTimeoutMs);
  if (err) return {nullptr, std::move(err)};
  migrate(*db, kDeviceSchema);
  migrate(*db, kControllerSchema);
  migrate(*db, kServiceSchema);
  return {std::make_unique<dbHandler>(std::move(db)), base::Error()};
}

}  // namespace model
