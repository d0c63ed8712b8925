// The rows of a query, read through SQLite itself rather than the code
// under test: each row's columns as SQLite's text forms joined by "|",
// NULL for a null.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

namespace testing_support {

// Steps the prepared statement to its end (nothing for none).
inline std::vector<std::string> StatementRows(sqlite3_stmt* statement) {
  std::vector<std::string> rows;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      if (i > 0) row += "|";
      const unsigned char* text = sqlite3_column_text(statement, i);
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    rows.push_back(row);
  }
  return rows;
}

// The query on the file, opened read-only; nothing when the file does not
// open or the query does not prepare.
inline std::vector<std::string> QueryRows(const std::string& path, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) rows = StatementRows(statement);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

}  // namespace testing_support
