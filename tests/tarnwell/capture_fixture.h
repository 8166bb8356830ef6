// A live database for the engine's tests: an application connection that
// writes and checkpoints as applications do, handles on a metadata
// directory and a local replica, and the checks every test ends with (the
// captured files recover to the states the application passed through).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/assert_ok.h"
#include "base/file.h"
#include "base/log.h"
#include "base/temp_dir_test.h"
#include "file/replica_client.h"
#include "tarnwell/recovery/recovery.h"
#include "tarnwell/replication/db.h"
#include "tarnwell/replication/replica.h"

namespace capturetest {

// The application: its own connection, WAL mode, automatic checkpoints off
// unless a test runs them.
class App {
 public:
  explicit App(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    Exec("PRAGMA busy_timeout = 100; PRAGMA journal_mode = wal; PRAGMA wal_autocheckpoint = 0;");
    Exec("CREATE TABLE IF NOT EXISTS t(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX IF NOT EXISTS tb ON t(b);");
  }
  ~App() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (msg ? msg : "");
    sqlite3_free(msg);
  }
  // Inserts n rows of varied size in one transaction.
  void Insert(int n, int size = 200) {
    Exec("BEGIN");
    for (int i = 0; i < n; ++i) {
      Exec("INSERT INTO t(b) VALUES (hex(randomblob(" + std::to_string(size / 2 + (i * 37) % size) + ")))");
    }
    Exec("COMMIT");
  }
  // The checkpoint's three numbers; the first is 1 when it was blocked.
  std::vector<int> Checkpoint(const std::string& mode) {
    std::vector<int> out;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, ("PRAGMA wal_checkpoint(" + mode + ")").c_str(), -1, &s, nullptr);
    if (sqlite3_step(s) == SQLITE_ROW) {
      for (int i = 0; i < 3; ++i) out.push_back(sqlite3_column_int(s, i));
    }
    sqlite3_finalize(s);
    return out;
  }
  std::string Content() { return ContentOf(db_); }
  // The first column of the first row.
  int64_t Query(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
    int64_t v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    return v;
  }

  static std::string ContentOf(sqlite3* db) {
    std::string out;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT a, b FROM t ORDER BY a", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      out += std::to_string(sqlite3_column_int64(s, 0)) + "=" +
             reinterpret_cast<const char*>(sqlite3_column_text(s, 1)) + ";";
    }
    sqlite3_finalize(s);
    // Short enough to read in a failure message, still tells states apart.
    return std::to_string(std::count(out.begin(), out.end(), ';')) + " rows #" +
           std::to_string(std::hash<std::string>{}(out));
  }

 private:
  sqlite3* db_ = nullptr;
};

class CaptureTest : public base::TempDirTest {
 protected:
  CaptureTest() : base::TempDirTest("capture-test-*") {}
  void SetUp() override {
    base::TempDirTest::SetUp();
    dbPath_ = dir_ + "/app.db";
    meta_ = dir_ + "/meta";
    replicaDir_ = dir_ + "/replica";
    sink_ = std::make_shared<base::MemorySink>();
  }

  // A handle without background loops: tests run its cycles.
  std::unique_ptr<tarnwell::DB> Handle() { return Handle(dbPath_, meta_); }
  std::unique_ptr<tarnwell::DB> Handle(const std::string& dbPath, const std::string& meta) {
    auto db = std::make_unique<tarnwell::DB>(dbPath);
    db->SetMetaPath(meta);
    db->MonitorInterval = std::chrono::nanoseconds(0);
    db->ShutdownSyncTimeout = std::chrono::nanoseconds(0);
    db->CheckInvariants = true;
    db->RemoveUploadedFiles = false;  // the tests recover the metadata directory's history
    db->Logger = base::Logger(sink_, base::Level::kTrace);
    auto r = std::make_unique<tarnwell::Replica>(db.get(), tarnwell::file::NewReplicaClient(replicaDir_));
    r->MonitorEnabled = false;
    db->SetReplica(std::move(r));
    EXPECT_OK(db->Open());
    return db;
  }

  // Content of the database recovered from `root` at txid (0: latest), or
  // the error's text.
  std::string RecoverContent(const std::string& root, pgf::TXID txid = 0) {
    auto client = tarnwell::file::NewReplicaClient(root);
    std::string out = dir_ + "/recovered-" + std::to_string(++recoveries_) + ".db";
    tarnwell::RecoveryOptions opt;
    opt.OutputPath = out;
    opt.TXID = txid;
    auto res = tarnwell::RecoverReplica(base::Context::Background(), *client, opt);
    if (res.err) return "error: " + res.err.message();
    sqlite3* db = nullptr;
    sqlite3_open_v2(out.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::string content = App::ContentOf(db);
    sqlite3_close(db);
    return content;
  }

  // Lines logged with msg=sync that carry `text`.
  int Logged(const std::string& text) {
    int n = 0;
    for (const std::string& l : sink_->lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  // The names in a directory (none when it does not exist).
  static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    if (auto e = base::ReadDir(dir); e) {
      for (const auto& x : *e) out.push_back(x.name);
    }
    return out;
  }

  std::vector<std::string> LocalFiles() {
    std::vector<std::string> out;
    if (auto e = base::ReadDir(meta_ + "/pgf/0"); e) {
      for (const auto& x : *e) out.push_back(x.name);
    }
    return out;
  }

  std::string dbPath_, meta_, replicaDir_;
  std::shared_ptr<base::MemorySink> sink_;
  int recoveries_ = 0;
};

}  // namespace capturetest
