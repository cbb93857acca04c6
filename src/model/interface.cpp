/*
 * Opens the store chosen by name and defines the shared not-found error.
 */
#include "model/interface.hpp"

#include <string>

#include "model/handler.hpp"

namespace model {

namespace {
// Only the address matters here: it is what ErrRecordNotFound is built with, so this needs its own
// storage.
const char recordNotFoundKind = 0;
}  // namespace

const base::Error ErrRecordNotFound("record not found", &recordNotFoundKind);

std::pair<std::unique_ptr<DBHandler>, base::Error> NewDBHandler(std::string_view dbtype,
                                                                const std::string& path) {
  if (dbtype == kSqlite) return newSqliteHandler(path);
  return {nullptr, base::Error("unknown kind of store \"" + std::string(dbtype) + "\"")};
}

}  // namespace model
