#include "tarnwell/replication/sqlite_conn.h"

#include "base/format.h"

namespace tarnwell {

namespace {

struct StmtCloser {
  sqlite3_stmt* s;
  ~StmtCloser() { sqlite3_finalize(s); }
};

}  // namespace

int SQLiteCode(const base::Error& err) {
  const SQLiteResult* r = base::As<SQLiteResult>(err);
  return r ? r->code : 0;
}

base::Error SQLiteError(int code, std::string message) {
  if (message.empty()) message = sqlite3_errstr(code);
  // The text too names the two results operators act on.
  if ((code & 0xff) == SQLITE_BUSY) message += " (SQLITE_BUSY)";
  if ((code & 0xff) == SQLITE_FULL) message += " (no space left on device)";
  return base::Error::Typed(std::move(message), SQLiteResult{code});
}

SQLiteConn::~SQLiteConn() { (void)Close(); }

SQLiteConn& SQLiteConn::operator=(SQLiteConn&& o) noexcept {
  if (this != &o) {
    (void)Close();
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

base::Error SQLiteConn::fail(int rc) const { return SQLiteError(rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)); }

base::Result<SQLiteConn> SQLiteConn::Open(const std::string& path) {
  SQLiteConn c;
  int rc = sqlite3_open_v2(path.c_str(), &c.db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = c.fail(rc);
    (void)c.Close();
    return err;
  }
  sqlite3_extended_result_codes(c.db_, 1);
  return c;
}

base::Error SQLiteConn::Exec(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return base::Error();
  std::string text = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return SQLiteError(rc, std::move(text));
}

base::Result<std::vector<std::string>> SQLiteConn::QueryTexts(const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr); rc != SQLITE_OK) return fail(rc);
  StmtCloser closer{s};
  std::vector<std::string> out;
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return fail(rc);
    const unsigned char* t = sqlite3_column_text(s, 0);
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
  }
}

base::Result<std::vector<int64_t>> SQLiteConn::QueryRow(const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr); rc != SQLITE_OK) return fail(rc);
  StmtCloser closer{s};
  int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(rc);
  std::vector<int64_t> out;
  if (rc == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(s); ++i) out.push_back(sqlite3_column_int64(s, i));
  }
  // Finish the statement so that it holds no lock after it returns.
  while (rc == SQLITE_ROW) rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) return fail(rc);
  return out;
}

base::Error SQLiteConn::Close() {
  if (!db_) return base::Error();
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return base::Error::New(sqlite3_errstr(rc));
  return base::Error();
}

}  // namespace tarnwell
