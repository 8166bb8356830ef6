// Shared by the maintenance tests: a real SQLite history long enough for a
// compaction ladder, a replica client that records and perturbs what passes
// through it, and per-test scratch directories.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/assert_ok.h"
#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/temp_dir_test.h"
#include "file/replica_client.h"
#include "tarnwell/recovery/recovery.h"
#include "tarnwell/recovery/validated_pgf.h"
#include "tarnwell/replica/replica_client.h"
#include "tarnwell/tarnwell.h"
#include "testkit/replica_builder.h"

namespace tarnwell::maintest {

using base::Context;
using base::Error;
using base::Result;
using pgf::TXID;
using testkit::FileSpec;
using testkit::Image;

inline constexpr uint32_t kPageSize = 4096;

// A workload of a few hundred transactions on a real database: a schema with
// a foreign key and an index, inserts, updates and deletes that leave
// free-list pages, a VACUUM that shrinks the file and later an incremental
// vacuum that shrinks it again.
struct MaintenanceHistory {
  ~MaintenanceHistory() {
    h.reset();
    if (!dir.empty()) (void)base::RemoveAll(dir);
  }
  std::string dir;
  std::unique_ptr<testkit::History> h;
  TXID vacuumed = 0;     // the VACUUM
  TXID incremental = 0;  // the incremental vacuum

  const Image& At(TXID t) const { return h->images()[t]; }
  TXID latest() const { return h->latest(); }
};

// "SELECT value FROM <1..n>" as a subquery, for INSERT ... SELECT.
inline std::string Series(int n) {
  return base::Format(
      "(WITH RECURSIVE c(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM c WHERE value < %d) "
      "SELECT value FROM c)",
      n);
}

inline MaintenanceHistory* BuildMaintenanceHistory() {
  auto* s = new MaintenanceHistory;
  auto dir = base::MkdirTemp("", "maintenance-history-*");
  if (!dir) return s;
  s->dir = *dir;
  auto h = testkit::History::Create(s->dir + "/history.db", kPageSize);
  if (!h) return s;
  testkit::History& db = **h;
  bool ok = true;
  auto must = [&](Error err) {
    if (err) {
      ok = false;
      ADD_FAILURE() << err.message();
    }
  };
  must(db.Setup("PRAGMA auto_vacuum=INCREMENTAL; PRAGMA foreign_keys=ON"));
  must(
      db.Tx("CREATE TABLE parent(id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
            "CREATE TABLE child(id INTEGER PRIMARY KEY, pid INTEGER NOT NULL REFERENCES parent(id), body BLOB);"
            "CREATE INDEX child_pid ON child(pid)"));
  must(db.Tx("INSERT INTO parent SELECT value, 'parent ' || value FROM " + Series(20)));
  for (int i = 0; ok && i < 120; ++i) {
    if (i % 7 == 6) {
      must(db.Tx(base::Format("DELETE FROM child WHERE id %% 5 = %d", i % 5)));
    } else if (i % 3 == 2) {
      must(db.Tx(base::Format("UPDATE child SET body = randomblob(%d) WHERE id %% 4 = %d", 200 + i, i % 4)));
    } else {
      must(db.Tx(base::Format("INSERT INTO child(pid, body) SELECT value %% 20 + 1, randomblob(%d) FROM %s",
                              200 + 3 * i, Series(4 + i % 5))));
    }
  }
  must(db.Tx("DELETE FROM child WHERE id % 3 <> 0"));
  must(db.Exec("VACUUM"));
  s->vacuumed = db.latest();
  for (int i = 0; ok && i < 80; ++i) {
    if (i % 5 == 4) {
      must(db.Tx(base::Format("DELETE FROM child WHERE id %% 6 = %d", i % 6)));
    } else {
      must(db.Tx(base::Format("INSERT INTO child(pid, body) SELECT value %% 20 + 1, randomblob(%d) FROM %s",
                              250 + 3 * i, Series(3 + i % 4))));
    }
  }
  must(db.Tx("DELETE FROM child WHERE id > 40; PRAGMA incremental_vacuum"));
  s->incremental = db.latest();
  for (int i = 0; ok && i < 40; ++i) {
    must(
        db.Tx(base::Format("INSERT INTO child(pid, body) SELECT value %% 20 + 1, randomblob(350) FROM %s; "
                           "UPDATE parent SET name = name || '.' WHERE id = %d",
                           Series(2 + i % 3), 1 + i % 20)));
  }
  if (ok) s->h = std::move(*h);
  return s;
}

inline const MaintenanceHistory& History() {
  static std::unique_ptr<MaintenanceHistory> s(BuildMaintenanceHistory());
  return *s;
}

inline testkit::ReplicaBuilder Builder(const std::string& root) {
  const MaintenanceHistory* s = &History();
  return testkit::ReplicaBuilder(root, kPageSize, [s](TXID t) -> const Image& { return s->At(t); });
}

// A level file as the capture engine writes it: no database checksums.
inline FileSpec L(int level, TXID min, TXID max) { return FileSpec{level, min, max, false, true}; }

// Stores the file through the client (validated, never replacing).
inline Error Put(ReplicaClient& client, const FileSpec& spec, const std::string& scratchRoot) {
  testkit::ReplicaBuilder b = Builder(scratchRoot);
  auto bytes = b.Build(spec);
  if (!bytes) return bytes.error();
  base::BytesReader rd(base::ConstBytes(bytes->data(), bytes->size()));
  auto info = client.WritePGFFile(Context::Background(), spec.level, spec.minTXID, spec.maxTXID, rd);
  return info ? Error() : info.error();
}

// The digest a recovery at `txid` produces, or "error: ..." when it fails.
inline std::string Recovered(ReplicaClient& client, TXID txid) {
  RecoveryOptions opt;
  opt.TXID = txid;
  opt.DryRun = true;
  RecoveryResult r = RecoverReplica(Context::Background(), client, opt);
  if (r.err) return "error: " + r.err.message();
  return r.report.OutputSHA256;
}

inline std::string Name(int level, TXID min, TXID max) { return base::Format("%d:%d-%d", level, min, max); }

// The files of one level of a replica, as "level:min-max" names.
inline std::vector<std::string> LevelNames(ReplicaClient& client, int level) {
  std::vector<std::string> out;
  auto it = client.PGFFiles(Context::Background(), level, 0, false);
  if (!it) return {"error: " + it.error().message()};
  while ((*it)->Next()) out.push_back(Name(level, (*it)->Item()->MinTXID, (*it)->Item()->MaxTXID));
  (void)(*it)->Close();
  return out;
}

// Every file of levels 0..9.
inline std::vector<std::string> AllNames(ReplicaClient& client) {
  std::vector<std::string> out;
  for (int level = 0; level <= 9; ++level) {
    for (std::string& n : LevelNames(client, level)) out.push_back(std::move(n));
  }
  return out;
}

// Forwards to a real client, recording listings and opens; opens can be
// made to fail.
class SpyClient final : public ReplicaClient {
 public:
  explicit SpyClient(std::shared_ptr<ReplicaClient> inner) : inner_(std::move(inner)) {}

  std::function<Error(int level, TXID min, TXID max)> failOpen;

  std::map<int, int> listings() const {
    std::lock_guard lk(mu_);
    return listings_;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lk(mu_);
    return opened_;
  }
  void Reset() {
    std::lock_guard lk(mu_);
    listings_.clear();
    opened_.clear();
  }

  Error DeleteAll(const Context& ctx) override { return inner_->DeleteAll(ctx); }
  Error DeletePGFFiles(const Context& ctx, const pgf::FileInfoSlice& a) override {
    return inner_->DeletePGFFiles(ctx, a);
  }
  Error Init(const Context& ctx) override { return inner_->Init(ctx); }
  void SetLogger(const base::Logger& logger) override { inner_->SetLogger(logger); }
  std::string Type() const override { return inner_->Type(); }
  Result<pgf::FileInfoPtr> WritePGFFile(const Context& ctx, int level, TXID minTXID, TXID maxTXID,
                                        base::Reader& rd) override {
    return inner_->WritePGFFile(ctx, level, minTXID, maxTXID, rd);
  }
  Result<std::unique_ptr<pgf::FileIterator>> PGFFiles(const Context& ctx, int level, TXID seek,
                                                      bool useMetadata) override {
    {
      std::lock_guard lk(mu_);
      ++listings_[level];
    }
    return inner_->PGFFiles(ctx, level, seek, useMetadata);
  }
  Result<std::unique_ptr<base::ReadCloser>> OpenPGFFile(const Context& ctx, int level, TXID minTXID, TXID maxTXID,
                                                        int64_t offset, int64_t size) override {
    {
      std::lock_guard lk(mu_);
      opened_.push_back(Name(level, minTXID, maxTXID));
    }
    if (failOpen) {
      if (Error err = failOpen(level, minTXID, maxTXID)) return err;
    }
    return inner_->OpenPGFFile(ctx, level, minTXID, maxTXID, offset, size);
  }

 private:
  std::shared_ptr<ReplicaClient> inner_;
  mutable std::mutex mu_;
  std::map<int, int> listings_;
  std::vector<std::string> opened_;
};

// Each test gets a replica root, a staging directory (TARNWELL_TEMP_DIR) and
// a system temporary directory (TMPDIR) of its own, so that "nothing left
// behind" is "the directory holds nothing".
class MaintenanceTest : public base::TempDirTest {
 public:
  MaintenanceTest() : base::TempDirTest("maintenance-test-*") {}
  void SetUp() override {
    ASSERT_TRUE(History().h) << "history could not be built";
    base::TempDirTest::SetUp();
    root_ = dir_ + "/replica";
    stage_ = dir_ + "/stage";
    tmp_ = dir_ + "/tmp";
    scratch_ = dir_ + "/scratch";
    for (const std::string& p : {root_, stage_, tmp_, scratch_}) ASSERT_OK(base::Mkdir(p));
    ASSERT_OK(base::Mkdir(root_ + "/pgf"));
    SetEnv(kTempDirEnv, stage_);
    SetEnv("TMPDIR", tmp_);
    // Tests set it as they need it; put back after each.
    UnsetEnv("TARNWELL_FULL_RETENTION_VALIDATION");
    local_ = file::NewReplicaClient(root_);
    spy_ = std::make_shared<SpyClient>(local_);
  }

  void Write(const std::vector<FileSpec>& specs) {
    for (const FileSpec& s : specs) ASSERT_OK(Put(*local_, s, scratch_)) << Name(s.level, s.minTXID, s.maxTXID);
  }
  std::string PathOf(int level, TXID min, TXID max) const { return PGFFilePath(root_, level, min, max); }
  void SetAge(int level, TXID min, TXID max, std::chrono::system_clock::duration age) {
    const auto t = std::chrono::system_clock::now() - age;
    ASSERT_OK(base::Chtimes(PathOf(level, min, max), t, t));
  }
  // Nothing left in the staging and temporary directories.
  void ExpectNoLeftovers() {
    for (const std::string& d : {stage_, tmp_}) {
      auto entries = base::ReadDir(d);
      ASSERT_TRUE(entries);
      for (const base::DirEntry& e : *entries) ADD_FAILURE() << "left behind: " << d << "/" << e.name;
    }
  }

  std::string root_, stage_, tmp_, scratch_;
  std::shared_ptr<file::ReplicaClient> local_;
  std::shared_ptr<SpyClient> spy_;
};

}  // namespace tarnwell::maintest
