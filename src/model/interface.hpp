#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/change_queue.hpp"
#include "base/error.hpp"
#include "model/controller.hpp"
#include "model/device.hpp"
#include "model/service.hpp"

namespace model {

// The not-found error "record not found", returned by every lookup that finds
// no row; recognise it with err.is(ErrRecordNotFound).
extern const base::Error ErrRecordNotFound;

// The store. Every operation is blocking (call it through base::offload),
// except the kept results, and safe to call from many threads at once.
class DBHandler {
 public:
  virtual ~DBHandler() = default;

  // Reads one JSON value from `r` (a request body) as a Controller, gives it
  // a new CID (and the same Key), inserts it, re-reads it and prints it.
  virtual std::pair<Controller, base::Error> AddController(std::string_view r) = 0;
  // Inserts the caller's record, filling ID and times in place.
  virtual base::Error AddDevice(Device& device) = 0;
  // Makes sure a live service of that name exists.
  virtual base::Error AddService(const std::string& name) = 0;
  virtual std::pair<std::string, base::Error> GetAddr(const std::string& sid) = 0;
  virtual std::pair<std::vector<Controller>, base::Error> GetControllers() = 0;
  // The devices and their count (-1 with an error).
  virtual std::tuple<std::vector<Device>, std::int64_t, base::Error> GetDevices() = 0;
  // The services, each with NumOfDevs set to its number of live devices.
  virtual std::pair<std::vector<Service>, base::Error> GetServices() = 0;
  virtual bool IsExistController(const std::string& cid) = 0;
  virtual std::pair<Service, base::Error> UpdateService(const std::string& name,
                                                        const std::string& addr) = 0;
  // Set the deletion time of the live device (controller) with that
  // identifier, in one update; ErrRecordNotFound when there is none. The row
  // stays in the file, and every lookup, listing and count passes over it.
  virtual base::Error DeleteDevice(const std::string& did) = 0;
  virtual base::Error DeleteController(const std::string& cid) = 0;
  // A trivial read of every table, waiting at most `lockWait` for the
  // file's lock: the store's error when it cannot answer.
  virtual base::Error Ping(std::chrono::milliseconds lockWait) = 0;
  // From now on every operation fails at once rather than wait on the
  // file's lock; those under way finish. For a stop, once no request awaits
  // the answers.
  virtual void RefuseWork() = 0;

  // The lists that GetControllers and GetServices last read, while the file
  // shows no commit since; null otherwise, or when that cannot be told at
  // once. These never wait, so an I/O thread may call them.
  virtual std::shared_ptr<const std::vector<Controller>> keptControllers() { return nullptr; }
  virtual std::shared_ptr<const std::vector<Service>> keptServices() { return nullptr; }
  // The address GetAddr last found for `sid`, on the same terms; `looked`
  // is the request's look at the queue of file events (fileStampFor).
  virtual std::optional<std::string> keptAddr(const std::string&, std::uint64_t /*looked*/) {
    return std::nullopt;
  }
  // The file's stamp now, as the kept results are checked against it: a
  // result that held at one stamp holds while this gives that stamp again.
  // Empty when it cannot be told at once. Never waits.
  virtual std::optional<std::uint32_t> fileStamp() { return std::nullopt; }
  // The same for a request whose stages' look at the queue of file events
  // gave `looked` (web::Request::looked): told without reading the file
  // while a watch of it shows no change since (sqlite::Database::fileStamp).
  virtual std::optional<std::uint32_t> fileStampFor(std::uint64_t /*looked*/) {
    return fileStamp();
  }
  // Watches the file through `queue`, the one requests are looked at with;
  // at start-up, before any request.
  virtual void watchFile(std::shared_ptr<base::ChangeQueue>) {}
};

// The kind of store that NewDBHandler opens for "sqlite".
inline constexpr std::string_view kSqlite = "sqlite";

std::pair<std::unique_ptr<DBHandler>, base::Error> NewDBHandler(std::string_view dbtype,
                                                                const std::string& path);

}  // namespace model
