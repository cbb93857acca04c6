#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "model/interface.hpp"
#include "sqlite/database.hpp"

namespace model {

// The store over SQLite. Every operation takes pooled connections for its own
// statements; the only state carried between operations is the last
// controller and service lists and the addresses found, kept while the file
// shows no commit since.
class dbHandler final : public DBHandler {
 public:
  explicit dbHandler(std::unique_ptr<sqlite::Database> db);

  std::pair<Controller, base::Error> AddController(std::string_view r) override;
  base::Error AddDevice(Device& device) override;
  base::Error AddService(const std::string& name) override;
  std::pair<std::string, base::Error> GetAddr(const std::string& sid) override;
  std::pair<std::vector<Controller>, base::Error> GetControllers() override;
  std::tuple<std::vector<Device>, std::int64_t, base::Error> GetDevices() override;
  std::pair<std::vector<Service>, base::Error> GetServices() override;
  bool IsExistController(const std::string& cid) override;
  std::pair<Service, base::Error> UpdateService(const std::string& name,
                                                const std::string& addr) override;
  base::Error DeleteDevice(const std::string& did) override;
  base::Error DeleteController(const std::string& cid) override;
  base::Error Ping(std::chrono::milliseconds lockWait) override;
  void RefuseWork() override { db_->refuseWork(); }

  std::shared_ptr<const std::vector<Controller>> keptControllers() override;
  std::shared_ptr<const std::vector<Service>> keptServices() override;
  std::optional<std::string> keptAddr(const std::string& sid, std::uint64_t looked) override;
  std::optional<std::uint32_t> fileStamp() override { return db_->fileStamp(); }
  std::optional<std::uint32_t> fileStampFor(std::uint64_t looked) override {
    return db_->fileStamp(looked);
  }
  void watchFile(std::shared_ptr<base::ChangeQueue> queue) override {
    db_->watchFile(std::move(queue));
  }

 private:
  // Lists longer than this are read again every time rather than kept.
  static constexpr std::size_t kKeptRecords = 10000;

  // The last list read and the file stamp it was read at.
  template <class R>
  struct Kept {
    // The list, when the file still shows that stamp; never waits.
    std::shared_ptr<const std::vector<R>> get(const sqlite::Database& db) const;
    // Keeps a copy of `fresh`, read at stamp `at` (nothing without one).
    void keep(const std::vector<R>& fresh, std::optional<std::uint32_t> at);

    mutable std::mutex mutex;
    std::shared_ptr<const std::vector<R>> list;
    std::uint32_t stamp = 0;
  };

  // The addresses GetAddr found, all read at one file stamp (none yet: empty).
  struct KeptAddrs {
    std::mutex mutex;
    std::optional<std::uint32_t> stamp;
    std::unordered_map<std::string, std::string> bySid;
  };

  template <class R, class Reads>
  std::pair<std::vector<R>, base::Error> readKept(Kept<R>& kept, Reads reads);

  std::unique_ptr<sqlite::Database> db_;
  Kept<Controller> controllers_;
  Kept<Service> services_;
  KeptAddrs addrs_;
};

// Opens the database file at `path` and brings the schema up to date.
// `busyTimeoutMs` is how long a statement waits for a locked file; only tests
// choose anything but the default.
std::pair<std::unique_ptr<DBHandler>, base::Error> newSqliteHandler(
    const std::string& path, int busyTimeoutMs = sqlite::kDefaultBusyTimeoutMs);

}  // namespace model
