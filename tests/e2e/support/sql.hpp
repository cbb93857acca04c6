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

}  // namespace e2e
