#include "tarnwell/recovery/recovery_sqlite_check.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "base/file.h"
#include "base/format.h"

namespace tarnwell {

using base::Context;
using base::Error;
using base::Errorf;

std::string recoverySQLiteURI(const std::string& absPath) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // A Windows path (a drive letter first) is named in a URI as /C:/dir/file.
  std::string path = absPath;
  if (path.size() >= 2 && path[1] == ':') {
    std::replace(path.begin(), path.end(), '\\', '/');
    path.insert(0, "/");
  }
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-._~$&+,/:;=@", c) != nullptr;
    if (keep && c != 0) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 15]);
    }
  }
  uri += "?mode=ro&immutable=1";
  return uri;
}

namespace {

Error sqliteError(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error::New(msg ? msg : sqlite3_errstr(rc));
}

struct SQLiteHandle {
  sqlite3* db = nullptr;
  ~SQLiteHandle() { sqlite3_close_v2(db); }
};
struct Statement {
  sqlite3_stmt* st = nullptr;
  ~Statement() { sqlite3_finalize(st); }
};

}  // namespace

Error validateRecoveredSQLite(const Context& ctx, const std::string& path) {
  auto abs = base::Abs(path);
  if (!abs) return abs.error();
  SQLiteHandle h;
  int rc = sqlite3_open_v2(recoverySQLiteURI(*abs).c_str(), &h.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) return sqliteError(h.db, rc);
  // Long checks stop when the run is cancelled.
  sqlite3_progress_handler(
      h.db, 10000, [](void* c) -> int { return static_cast<const Context*>(c)->Done() ? 1 : 0; },
      const_cast<Context*>(&ctx));
  rc = sqlite3_exec(h.db, "PRAGMA trusted_schema=OFF", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return ctx.Done() ? ctx.Err() : sqliteError(h.db, rc);

  {
    Statement q;
    rc = sqlite3_prepare_v2(h.db, "PRAGMA integrity_check", -1, &q.st, nullptr);
    if (rc != SQLITE_OK) {
      // Preparing loads the schema, which cancellation interrupts.
      if (Error err = ctx.Err()) return err;
      return Errorf("recovery integrity check: %w", sqliteError(h.db, rc));
    }
    rc = sqlite3_step(q.st);
    if (rc != SQLITE_ROW) {
      if (Error err = ctx.Err()) return err;
      Error why = rc == SQLITE_DONE ? Error::New("no rows in result set") : sqliteError(h.db, rc);
      return Errorf("recovery integrity check: %w", why);
    }
    const unsigned char* text = sqlite3_column_text(q.st, 0);
    std::string first = text ? reinterpret_cast<const char*>(text) : "";
    if (first != "ok") return Errorf("recovery integrity check: %s", first);
  }
  {
    Statement q;
    rc = sqlite3_prepare_v2(h.db, "PRAGMA foreign_key_check", -1, &q.st, nullptr);
    if (rc != SQLITE_OK) {
      // Preparing loads the schema, which cancellation interrupts.
      if (Error err = ctx.Err()) return err;
      return Errorf("recovery foreign-key check: %w", sqliteError(h.db, rc));
    }
    rc = sqlite3_step(q.st);
    if (rc == SQLITE_ROW) return Error::New("recovery foreign-key check failed");
    if (rc != SQLITE_DONE) {
      if (Error err = ctx.Err()) return err;
      return Errorf("recovery foreign-key check: %w", sqliteError(h.db, rc));
    }
  }
  return Error();
}

}  // namespace tarnwell
