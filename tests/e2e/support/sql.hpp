#pragma once

// Looks into a database file with the sqlite3 command-line tool (the test
// binary itself does not link SQLite).

#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// The output of sqlite3 for the statements (list mode, "|" between columns,
// one row a line). Throws Failure when the tool reports an error.
std::string sqlQuery(const std::string& dbPath, std::string_view sql);
// The same, split into rows (without line breaks).
std::vector<std::string> sqlRows(const std::string& dbPath, std::string_view sql);

// A text as an SQL literal: in single quotes, each quote doubled.
std::string sqlText(std::string_view text);

// A row of the services table; id 0 lets the engine choose one.
struct ServiceRow {
  std::string_view sname;
  std::string_view sid;
  std::string_view addr;
  int id = 0;
  bool deleted = false;
};
void addServiceRow(const std::string& dbPath, const ServiceRow& row);

}  // namespace e2e
