// A SQLite connection owned by one thread at a time, through the C API: open
// on a plain file name, run statements, read single values. Errors carry
// SQLite's message and its extended result code (SQLiteCode), by which
// callers tell a busy or full database from other failures.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarnwell {

// The payload of an error from SQLite: its extended result code.
struct SQLiteResult {
  int code = 0;
};
// The extended result code of the first SQLite error in err's chain; 0 when
// none came from SQLite.
int SQLiteCode(const base::Error& err);
// A SQLite error carrying `code`, with SQLite's message for it.
base::Error SQLiteError(int code, std::string message = "");

class SQLiteConn {
 public:
  SQLiteConn() = default;
  ~SQLiteConn();
  SQLiteConn(SQLiteConn&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  SQLiteConn& operator=(SQLiteConn&& o) noexcept;
  SQLiteConn(const SQLiteConn&) = delete;
  SQLiteConn& operator=(const SQLiteConn&) = delete;

  // Opens `path` as a plain file name (no URI interpretation) for reading and
  // writing, without creating it.
  static base::Result<SQLiteConn> Open(const std::string& path);

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Runs every statement of sql, discarding rows.
  base::Error Exec(const std::string& sql);
  // The first column of every row of one statement, as text.
  base::Result<std::vector<std::string>> QueryTexts(const std::string& sql);
  // The columns of the first row of one statement, as integers.
  base::Result<std::vector<int64_t>> QueryRow(const std::string& sql);

  base::Error Close();

 private:
  base::Error fail(int rc) const;
  sqlite3* db_ = nullptr;
};

}  // namespace tarnwell
