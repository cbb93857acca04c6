/*
 * Reads and changes the database by running the sqlite3 tool through run(), one process per call.
 * sqlRows() and addServiceRow() both build on sqlQuery(), which turns a non-zero exit status into
 * a Failure carrying the tool's error text.
 */
#include "sql.hpp"

#include "common.hpp"
#include "process.hpp"

namespace e2e {

std::string sqlQuery(const std::string& dbPath, std::string_view sql) {
  // The statements go on standard input, so no text of theirs can be taken
  // as an option; the server may hold the file lock for a moment.
  auto result = run({"sqlite3", "-batch", "-bail", "-cmd", ".timeout 5000", dbPath}, sql);
  // With -bail the tool stops at the first failing statement; statements before it may already
  // have taken effect.
  if (result.status != 0) {
    throw Failure("sqlite3 " + dbPath + " exited " + std::to_string(result.status) + ": " +
                  result.err);
  }
  return result.out;
}

std::vector<std::string> sqlRows(const std::string& dbPath, std::string_view sql) {
  std::vector<std::string> rows;
  auto text = sqlQuery(dbPath, sql);
  std::size_t start = 0;
  // "a\n\nb\n" gives "a", "" and "b": blank lines are kept, but the final line break adds no row.
  // A value containing a line break is split over several rows.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    rows.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return rows;
}

// For example, it's becomes 'it''s'.
std::string sqlText(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

void addServiceRow(const std::string& dbPath, const ServiceRow& row) {
  // Already quoted, so it goes into the statement as it is. The same stamp fills deleted_at for a
  // deleted row, which is otherwise NULL.
  const std::string stamp = "'2026-01-01 00:00:00+00:00'";
  const std::string id = row.id == 0 ? "NULL" : std::to_string(row.id);
  sqlQuery(dbPath,
           "INSERT INTO services (id, created_at, updated_at, deleted_at, sname, sid, ndevs, addr)"
           " VALUES (" +
               id + ", " + stamp + ", " + stamp + ", " + (row.deleted ? stamp : "NULL") + ", " +
               sqlText(row.sname) + ", " + sqlText(row.sid) + ", 0, " + sqlText(row.addr) + ");");
}

}  // namespace e2e
