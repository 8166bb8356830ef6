// Tests of SQLite's checks of a rebuilt database.
#include "tarnwell/recovery/recovery_sqlite_check.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/assert_ok.h"
#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/temp_dir_test.h"
#include "tarnwell/recovery_testutil.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {
namespace {

using recoverytest::Listing;
using recoverytest::Name;
using recoverytest::Slurp;

using base::Context;
using base::Error;

Error Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::string msg;
  if (rc == SQLITE_OK) {
    char* m = nullptr;
    rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &m);
    if (m) msg = m;
    sqlite3_free(m);
  }
  if (msg.empty() && rc != SQLITE_OK) msg = sqlite3_errstr(rc);
  sqlite3_close_v2(db);
  return rc == SQLITE_OK ? Error() : Error::New(msg);
}

// The first row of a query on a read-only connection.
std::string FirstRow(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  std::string out = "<no row>";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    out = t ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return out;
}

// Every database lives under a directory whose name needs escaping.
class ValidateTest : public base::TempDirTest {
 protected:
  ValidateTest() : base::TempDirTest("validate test #1 %41 ?x *") {}

  std::string Make(const std::string& name, const std::string& sql) {
    std::string path = dir_ + "/" + name;
    Error err = Exec(path, "PRAGMA journal_mode=DELETE; PRAGMA page_size=1024; " + sql);
    EXPECT_OK(err) << err.message();
    return path;
  }
};

const char* kSchema =
    "CREATE TABLE p(id INTEGER PRIMARY KEY, name TEXT);"
    "CREATE TABLE c(id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id), v TEXT);"
    "CREATE INDEX c_v ON c(v);"
    "INSERT INTO p VALUES (1, 'one'), (2, 'two');"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
    " INSERT INTO c(pid, v) SELECT i % 2 + 1, printf('value %05d', i) FROM n;";

TEST_F(ValidateTest, SoundDatabaseInAPathThatNeedsEscaping) {
  std::string path = Make("good #%?.db", kSchema);
  EXPECT_OK(validateRecoveredSQLite(Context::Background(), path));
}

// Replicated databases usually run in WAL mode, and a rebuilt image keeps
// that mark in its header; the read-only immutable open must neither need
// nor create the -wal and -shm files.
TEST_F(ValidateTest, WALModeImageWithoutItsLog) {
  std::string path =
      Make("wal #%.db", std::string("PRAGMA journal_mode=WAL;") + kSchema + "PRAGMA wal_checkpoint(TRUNCATE);");
  (void)base::Remove(path + "-wal");
  (void)base::Remove(path + "-shm");
  ASSERT_EQ(Slurp(path).substr(18, 2), std::string("\x02\x02"));
  EXPECT_OK(validateRecoveredSQLite(Context::Background(), path));
  EXPECT_EQ(Listing(dir_), std::vector<std::string>{"wal #%.db"});
}

TEST_F(ValidateTest, ForeignKeyViolationEvenWithEnforcementOff) {
  std::string path =
      Make("orphan #%.db", std::string(kSchema) + "PRAGMA foreign_keys=OFF; INSERT INTO c(pid, v) VALUES (99, 'x');");
  EXPECT_EQ(validateRecoveredSQLite(Context::Background(), path).message(), "recovery foreign-key check failed");
}

TEST_F(ValidateTest, IntegrityFailureShowsSQLitesFirstComplaint) {
  std::string path = Make("corrupt.db", kSchema);
  // Overwrite the keys in the cell area of the index's root page, leaving
  // the page structure alone: the index no longer matches its table.
  int root = std::stoi(FirstRow(path, "SELECT rootpage FROM sqlite_schema WHERE name = 'c_v'"));
  std::string bytes = Slurp(path);
  const size_t start = static_cast<size_t>(root - 1) * 1024;
  bool changed = false;
  for (size_t i = start; i + 5 < start + 1024; ++i) {
    if (bytes.compare(i, 5, "value") == 0) bytes.replace(i, 5, "VALUE"), changed = true;
  }
  ASSERT_TRUE(changed);
  ASSERT_OK(base::WriteFileString(path, bytes));
  std::string first = FirstRow(path, "PRAGMA integrity_check");
  ASSERT_NE(first, "ok");
  ASSERT_NE(first, "<no row>");
  EXPECT_EQ(validateRecoveredSQLite(Context::Background(), path).message(), "recovery integrity check: " + first);
}

// Loading the schema, which preparing a check does, stops when the run is
// cancelled; the run then ends with the context's own error.
TEST_F(ValidateTest, CancelledWhileTheSchemaLoads) {
  std::string sql = "BEGIN;";
  for (int i = 0; i < 3000; ++i) sql += base::Format("CREATE TABLE t%d(a INTEGER PRIMARY KEY, b TEXT, c BLOB);", i);
  std::string path = Make("schema.db", sql + "COMMIT;");
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(validateRecoveredSQLite(ctx, path), base::ErrCanceled);
}

TEST_F(ValidateTest, UnopenableFiles) {
  Error missing = validateRecoveredSQLite(Context::Background(), dir_ + "/missing.db");
  EXPECT_TRUE(missing);
  EXPECT_FALSE(missing.message().starts_with("recovery")) << missing.message();

  ASSERT_OK(base::WriteFileString(dir_ + "/junk.db", std::string(4096, 'j')));
  Error junk = validateRecoveredSQLite(Context::Background(), dir_ + "/junk.db");
  EXPECT_TRUE(junk);
}

TEST(RecoverySQLiteURITest, PercentEncodesThePath) {
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"/a/b.db", "file:///a/b.db?mode=ro&immutable=1"},
      {"/dir with space/x#y%z?.db", "file:///dir%20with%20space/x%23y%25z%3F.db?mode=ro&immutable=1"},
      {"/keep/-._~$&+,:;=@", "file:///keep/-._~$&+,:;=@?mode=ro&immutable=1"},
      {"/esc/\"'()*[]\\!", "file:///esc/%22%27%28%29%2A%5B%5D%5C%21?mode=ro&immutable=1"},
      {"/caf\xc3\xa9/\t\x7f", "file:///caf%C3%A9/%09%7F?mode=ro&immutable=1"},
      {"/AZaz09", "file:///AZaz09?mode=ro&immutable=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(recoverySQLiteURI(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace tarnwell
