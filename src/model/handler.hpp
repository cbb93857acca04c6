#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "model/interface.hpp"
#include "sqlite/database.hpp"

namespace model {

// The store over SQLite. Every operation takes pooled connections for its own
// statements; the only state carried between operations is the last
// controller list, kept while the file is known to be unchanged.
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

 private:
  std::unique_ptr<sqlite::Database> db_;
  // The last list read and the change epoch it was read at (0: none).
  std::mutex controllersMutex_;
  std::uint64_t controllersEpoch_ = 0;
  std::vector<Controller> controllers_;
};

// Opens the database file at `path` and brings the schema up to date.
// `busyTimeoutMs` is how long a statement waits for a locked file; only tests
// choose anything but the default.
std::pair<std::unique_ptr<DBHandler>, base::Error> newSqliteHandler(
    const std::string& path, int busyTimeoutMs = sqlite::kDefaultBusyTimeoutMs);

}  // namespace model
