#include "tarnwell/restore/restore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/assert_ok.h"
#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "file/replica_client.h"
#include "gs/replica_client.h"
#include "internal/file_lock.h"
#include "internal/mkdir_all.h"
#include "objstore/rfc3339.h"
#include "pgf_craft.h"
#include "tarnwell/recovery/recovery.h"
#include "tarnwell/restore/follow.h"
#include "tarnwell/restore/rollback_journal.h"
#include "tarnwell/tarnwell.h"
#include "testkit/gcs_server.h"
#include "testkit/replica_builder.h"

namespace tarnwell {
namespace {

using base::Context;
using pgf::TXID;
using SysTime = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

const SysTime kT0 = SysTime{} + std::chrono::hours(24 * 365 * 50);  // some time in 2020

// A scratch directory removed with everything in it.
struct Scratch {
  std::string path;
  Scratch() { path = *base::MkdirTemp("", "restore-test-*"); }
  ~Scratch() { (void)base::RemoveAll(path); }
};

// ============================================================================
// Planning, against the local client and the Cloud Storage test server
// ============================================================================

struct ListedFile {
  int level;
  TXID min, max;
  int createdMinute;  // minutes after kT0
};

// A replica holding files with chosen names and creation times (their
// contents do not matter to planning).
class PlanReplica {
 public:
  virtual ~PlanReplica() = default;
  virtual void Add(const ListedFile& f) = 0;
  virtual std::shared_ptr<ReplicaClient> Client() = 0;
};

class LocalPlanReplica final : public PlanReplica {
 public:
  void Add(const ListedFile& f) override {
    std::string dir = base::PathJoin(scratch_.path, "pgf/" + std::to_string(f.level));
    ASSERT_OK(internal::MkdirAll(dir, std::nullopt));
    std::string path = dir + "/" + pgf::FormatFilename(f.min, f.max);
    ASSERT_OK(base::WriteFileString(path, std::string(200, 'x')));
    SysTime t = kT0 + std::chrono::minutes(f.createdMinute);
    ASSERT_OK(base::Chtimes(path, t, t));
  }
  std::shared_ptr<ReplicaClient> Client() override { return file::NewReplicaClient(scratch_.path); }

 private:
  Scratch scratch_;
};

class GSPlanReplica final : public PlanReplica {
 public:
  GSPlanReplica() {
    server_ = testkit::GCSServer::Start().value();
    server_->CreateBucket("bkt");
    setenv("STORAGE_EMULATOR_HOST", server_->host().c_str(), 1);
  }
  ~GSPlanReplica() override { unsetenv("STORAGE_EMULATOR_HOST"); }
  void Add(const ListedFile& f) override {
    SysTime t = kT0 + std::chrono::minutes(f.createdMinute);
    // The upload time differs from the file's own time: planning by time
    // must use the metadata.
    server_->PutObject("bkt", "db/pgf/" + std::to_string(f.level) + "/" + pgf::FormatFilename(f.min, f.max),
                       std::string(200, 'x'), {{gs::MetadataKeyTimestamp, objstore::FormatRFC3339(t)}},
                       kT0 + std::chrono::hours(1000));
  }
  std::shared_ptr<ReplicaClient> Client() override {
    auto c = gs::NewReplicaClient();
    c->Bucket = "bkt";
    c->Path = "db";
    return c;
  }

 private:
  std::unique_ptr<testkit::GCSServer> server_;
};

struct PlanCase {
  const char* name;
  std::vector<ListedFile> files;
  TXID txid;
  int timestampMinute;           // < 0: not set
  std::vector<ListedFile> want;  // createdMinute ignored
  const char* wantErr;           // "" when the plan must succeed
};

std::string Describe(const pgf::FileInfoSlice& plan) {
  std::string s;
  for (const auto& f : plan) s += base::Format("L%d:%d-%d ", f->Level, f->MinTXID, f->MaxTXID);
  return s;
}

const std::vector<ListedFile> kLevels = {
    {9, 1, 100, 0}, {0, 101, 101, 1}, {0, 102, 102, 2}, {0, 103, 105, 3}, {1, 101, 110, 4}};

const PlanCase kPlanCases[] = {
    {"LatestTakesTheFileThatReachesFurthest", kLevels, 0, -1, {{9, 1, 100, 0}, {1, 101, 110, 0}}, ""},
    {"ExactTXIDSkipsAnOvershootingFile",
     kLevels,
     105,
     -1,
     {{9, 1, 100, 0}, {0, 101, 101, 0}, {0, 102, 102, 0}, {0, 103, 105, 0}},
     ""},
    {"TXIDReachedBySnapshot", kLevels, 100, -1, {{9, 1, 100, 0}}, ""},
    {"SameRangeHigherLevelWins",
     {{9, 1, 100, 0}, {0, 101, 110, 1}, {1, 101, 110, 2}},
     0,
     -1,
     {{9, 1, 100, 0}, {1, 101, 110, 0}},
     ""},
    {"NonContiguousLatest",
     {{9, 1, 100, 0}, {1, 101, 110, 1}, {0, 120, 120, 2}},
     0,
     -1,
     {},
     "non-contiguous pgf files: have up to 000000000000006e but next file starts at 0000000000000078"},
    {"GapBeforeTargetTXID", {{9, 1, 100, 0}, {0, 102, 102, 1}}, 102, -1, {}, "transaction not available"},
    {"TXIDBeyondReplica", kLevels, 111, -1, {}, "transaction not available"},
    {"EmptyReplica", {}, 0, -1, {}, "transaction not available"},
    {"NoSnapshotNoPlan", {{0, 5, 5, 0}}, 0, -1, {}, "transaction not available"},
    // Files created at minute 0..4; a timestamp at minute 3 keeps those
    // created before it: the snapshot, 101 and 102.
    {"TimestampKeepsFilesCreatedBefore", kLevels, 0, 3, {{9, 1, 100, 0}, {0, 101, 101, 0}, {0, 102, 102, 0}}, ""},
    {"TimestampBeforeEverything", kLevels, 0, 0, {}, "transaction not available"},
    // Level-1 compaction 1-110 beside a snapshot 1-100: the furthest wins.
    {"CompactedSnapshotAtLowerLevel", {{9, 1, 100, 0}, {8, 1, 110, 1}}, 0, -1, {{9, 1, 100, 0}, {8, 1, 110, 0}}, ""},
};

class PlanTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::unique_ptr<PlanReplica> NewReplica() {
    if (GetParam() == "gs") return std::make_unique<GSPlanReplica>();
    return std::make_unique<LocalPlanReplica>();
  }
};

TEST_P(PlanTest, Cases) {
  for (const PlanCase& c : kPlanCases) {
    SCOPED_TRACE(c.name);
    auto replica = NewReplica();
    for (const ListedFile& f : c.files) replica->Add(f);
    SysTime ts = c.timestampMinute < 0 ? SysTime{} : kT0 + std::chrono::minutes(c.timestampMinute);
    auto client = replica->Client();
    auto plan = CalcRestorePlan(Context::Background(), *client, c.txid, ts,
                                base::Logger(base::StderrSink(), base::Level::kError));
    if (*c.wantErr) {
      ASSERT_FALSE(plan.ok()) << Describe(*plan);
      EXPECT_EQ(plan.error().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(plan.ok()) << plan.error();
    std::string want;
    for (const ListedFile& f : c.want) want += base::Format("L%d:%d-%d ", f.level, f.min, f.max);
    EXPECT_EQ(Describe(*plan), want);
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, PlanTest, ::testing::Values("file", "gs"));

TEST(RestorePlanTest, BothTXIDAndTimestampRefused) {
  LocalPlanReplica r;
  auto plan = CalcRestorePlan(Context::Background(), *r.Client(), 5, kT0, base::DefaultLogger());
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().message(), "cannot specify both TXID & timestamp to restore");
}

TEST(RestorePlanTest, CandidateOrder) {
  auto at = [](int level, TXID min, TXID max, int minute) {
    return pgf::FileInfo{
        .Level = level, .MinTXID = min, .MaxTXID = max, .CreatedAt = kT0 + std::chrono::minutes(minute)};
  };
  struct {
    pgf::FileInfo curr, next;
    bool better;
  } cases[] = {
      {at(0, 5, 9, 0), at(0, 5, 10, 0), true},                                               // reaches further
      {at(0, 5, 10, 0), at(0, 5, 9, 0), false},  {at(0, 5, 10, 0), at(0, 4, 10, 0), true},   // starts earlier
      {at(0, 5, 10, 0), at(1, 5, 10, 0), true},                                              // higher level
      {at(1, 5, 10, 0), at(0, 5, 10, 0), false}, {at(1, 5, 10, 5), at(1, 5, 10, 3), true},   // created earlier
      {at(1, 5, 10, 3), at(1, 5, 10, 5), false}, {at(1, 5, 10, 3), at(1, 5, 10, 3), false},  // equal: keep the first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restoreCandidateBetter(c.curr, c.next), c.better)
        << c.next.Level << ":" << c.next.MinTXID << "-" << c.next.MaxTXID;
  }
}

// ============================================================================
// The TXID file
// ============================================================================

TEST(TXIDFileTest, WriteReadMissingAndDamaged) {
  Scratch s;
  const std::string db = s.path + "/db";
  auto missing = ReadTXIDFile(db);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, 0u);

  ASSERT_OK(WriteTXIDFile(db, 255));
  EXPECT_EQ(*base::ReadFileString(db + "-txid"), "00000000000000ff\n");
  EXPECT_EQ(*ReadTXIDFile(db), 255u);
  ASSERT_OK(WriteTXIDFile(db, 256));  // replaces
  EXPECT_EQ(*ReadTXIDFile(db), 256u);
  EXPECT_FALSE(base::Stat(db + "-txid.tmp").ok());

  ASSERT_OK(base::WriteFileString(db + "-txid", "  00000000000000ff \n\n"));
  EXPECT_EQ(*ReadTXIDFile(db), 255u);
  ASSERT_OK(base::WriteFileString(db + "-txid", "garbage\n"));
  auto bad = ReadTXIDFile(db);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("parse txid file: ", 0), 0u) << bad.error();
}

// ============================================================================
// Restore and follow on a real SQLite history
// ============================================================================

// A small bank: transfers keep the total at 1000 * accounts.
class BankHistory {
 public:
  explicit BankHistory(const std::string& dir, int txs) {
    history_ = testkit::History::Create(dir + "/primary.db").value();
    EXPECT_OK(history_->Tx("CREATE TABLE acct(id INTEGER PRIMARY KEY, bal INTEGER, pad TEXT)"));
    EXPECT_OK(
        history_->Tx("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
                     "INSERT INTO acct SELECT i, 1000, randomblob(300) FROM n"));
    for (int i = 0; i < txs; i++) {
      int a = 1 + (i * 37) % 200, b = 1 + (i * 91 + 7) % 200, amt = 1 + i % 50;
      EXPECT_OK(history_->Tx(base::Format(
          "UPDATE acct SET bal = bal - %d, pad = randomblob(300) WHERE id = %d; UPDATE acct SET bal = bal + %d WHERE "
          "id = %d",
          amt, a, amt, b)));
    }
  }
  testkit::ReplicaBuilder Builder(const std::string& root) const {
    return testkit::ReplicaBuilder(root, history_->pageSize(),
                                   [this](TXID t) -> const testkit::Image& { return history_->images().at(t); });
  }
  const testkit::Image& At(TXID t) const { return history_->images().at(t); }
  TXID latest() const { return history_->latest(); }

 private:
  std::unique_ptr<testkit::History> history_;
};

// The image with page 1's version bytes and change counter masked: a
// follower rewrites them.
testkit::Image Masked(testkit::Image img) {
  if (img.size() >= 28) {
    img[18] = img[19] = 0;
    for (int i = 24; i < 28; i++) img[i] = 0;
  }
  return img;
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TARNWELL_TEMP_DIR", staging_.path.c_str(), 1);
    history_ = std::make_unique<BankHistory>(scratch_.path, 30);
    root_ = scratch_.path + "/replica";
    out_ = scratch_.path + "/out";
    ASSERT_OK(base::Mkdir(out_, 0755));
  }
  void TearDown() override { unsetenv("TARNWELL_TEMP_DIR"); }
  void Write(int level, TXID min, TXID max) {
    auto b = history_->Builder(root_);
    ASSERT_TRUE(b.Write({level, min, max, false}).ok());
  }
  std::shared_ptr<ReplicaClient> Client() { return file::NewReplicaClient(root_); }
  base::Logger Quiet() { return base::Logger(base::StderrSink(), base::Level::kError); }

  Scratch scratch_, staging_;
  std::unique_ptr<BankHistory> history_;
  std::string root_, out_;
};

TEST_F(RestoreTest, RestoresEachTargetAndLeavesNoTemporaryFile) {
  // Snapshot at 10, level-0 files to 20, a level-1 file 21-28, level 0 on.
  Write(9, 1, 10);
  for (TXID t = 11; t <= 20; t++) Write(0, t, t);
  Write(1, 21, 28);
  for (TXID t = 21; t <= history_->latest(); t++) Write(0, t, t);
  for (TXID target : {TXID{10}, TXID{15}, TXID{25}, TXID{28}, TXID{0}}) {
    SCOPED_TRACE(target);
    RestoreOptions opt;
    opt.OutputPath = out_ + "/db-" + std::to_string(target);
    opt.TXID = target;
    opt.MergeFanIn = target % 2 ? 3 : 0;  // some plans merged a few files at a time
    opt.IntegrityCheck = IntegrityCheckMode::kFull;
    ASSERT_OK(Restore(Context::Background(), Client(), opt, Quiet()));
    TXID want = target ? target : history_->latest();
    EXPECT_EQ(*testkit::ReadImage(opt.OutputPath), history_->At(want));
  }
  // Only the outputs: no temporary database, journal or staged copy.
  EXPECT_EQ(base::ReadDir(out_)->size(), 5u);
  EXPECT_TRUE(base::ReadDir(staging_.path)->empty());
}

// A plan longer than one merge takes is merged run by run over the
// database: the result is the same whatever the runs' length, also where the
// database shrinks (VACUUM) and grows again across a run's boundary.
TEST_F(RestoreTest, PlansMergedRunByRunGiveTheSameDatabase) {
  auto h = testkit::History::Create(scratch_.path + "/shrinking.db").value();
  ASSERT_OK(h->Tx("CREATE TABLE t(x BLOB)"));
  ASSERT_OK(
      h->Tx("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<60) "
            "INSERT INTO t SELECT randomblob(3000) FROM n"));
  ASSERT_OK(h->Tx("DELETE FROM t WHERE rowid > 5"));
  ASSERT_OK(h->Exec("VACUUM"));
  ASSERT_OK(h->Tx("INSERT INTO t VALUES (randomblob(9000))"));
  ASSERT_OK(h->Tx("UPDATE t SET x = randomblob(100) WHERE rowid = 2"));
  const std::string root = scratch_.path + "/shrinking";
  testkit::ReplicaBuilder b(root, h->pageSize(), [&](TXID t) -> const testkit::Image& { return h->images().at(t); });
  ASSERT_TRUE(b.Write({9, 1, 1}).ok());
  for (TXID t = 2; t <= h->latest(); t++) ASSERT_TRUE(b.Write({0, t, t}).ok());
  for (size_t fanIn : {size_t{1}, size_t{2}, size_t{3}, size_t{0}}) {
    SCOPED_TRACE(fanIn);
    RestoreOptions opt;
    opt.OutputPath = out_ + "/shrinking-" + std::to_string(fanIn);
    opt.MergeFanIn = fanIn;
    opt.IntegrityCheck = IntegrityCheckMode::kFull;
    Error err = Restore(Context::Background(), file::NewReplicaClient(root), opt, Quiet());
    ASSERT_OK(err) << err;
    EXPECT_EQ(*testkit::ReadImage(opt.OutputPath), h->images().back());
  }
}

// Restore against recovery of the same chain (and the image the test kit
// predicts for it), over random histories that grow, shrink (deletes under
// auto_vacuum, VACUUM) and grow again, with files that leave out free-list
// leaves as the capture engine may, at many TXIDs and for runs of several
// lengths.
TEST_F(RestoreTest, RunByRunRestoreMatchesRecoveryOverRandomHistories) {
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE(seed);
    uint32_t rnd = seed * 2654435761u;
    auto next = [&](uint32_t n) {
      rnd = rnd * 1103515245u + 12345u;
      return (rnd >> 8) % n;
    };
    const std::string dir = scratch_.path + "/random-" + std::to_string(seed);
    ASSERT_OK(internal::MkdirAll(dir, std::nullopt));
    auto h = testkit::History::Create(dir + "/db", seed % 2 ? 1024 : 4096).value();
    ASSERT_OK(h->Setup(seed % 3 ? "PRAGMA auto_vacuum=FULL" : "PRAGMA auto_vacuum=NONE"));
    ASSERT_OK(h->Tx("CREATE TABLE t(x BLOB)"));
    for (int i = 0; i < 24; ++i) {
      switch (next(6)) {
        case 0:
        case 1:
          ASSERT_OK(h->Tx("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                          std::to_string(1 + next(20)) + ") INSERT INTO t SELECT randomblob(" +
                          std::to_string(100 + next(5000)) + ") FROM n"));
          break;
        case 2:
          ASSERT_OK(
              h->Tx("DELETE FROM t WHERE rowid % " + std::to_string(2 + next(3)) + " = " + std::to_string(next(2))));
          break;
        case 3:
          ASSERT_OK(h->Tx("UPDATE t SET x = randomblob(" + std::to_string(50 + next(4000)) + ") WHERE rowid % 4 = 1"));
          break;
        case 4:
          // The file grows by pages that are free again at the commit.
          ASSERT_OK(h->Tx("CREATE TABLE IF NOT EXISTS tmp(x BLOB); INSERT INTO tmp SELECT randomblob(" +
                          std::to_string(500 + next(3000)) + ") FROM t LIMIT 30; DELETE FROM tmp"));
          break;
        default: ASSERT_OK(h->Exec("VACUUM"));
      }
    }
    const std::string root = dir + "/replica";
    testkit::ReplicaBuilder b(root, h->pageSize(), [&](TXID t) -> const testkit::Image& { return h->images().at(t); });
    std::vector<testkit::FileSpec> chain{{9, 1, 1}};
    ASSERT_TRUE(b.Write(chain[0]).ok());
    for (TXID t = 2; t <= h->latest(); t++) {
      testkit::FileSpec f{0, t, t};
      f.omitFreeLeaves = next(2) == 1;
      f.noChecksum = true;
      ASSERT_TRUE(b.Write(f).ok());
      chain.push_back(f);
    }
    for (TXID target = 2; target <= h->latest(); target += 1 + next(3)) {
      std::vector<testkit::FileSpec> upTo(chain.begin(), chain.begin() + target);
      const testkit::Image want = b.Expected(upTo);
      {
        auto client = file::NewReplicaClient(root);
        RecoveryResult rec = RecoverReplica(Context::Background(), *client, {"", target, true});
        ASSERT_OK(rec.err) << rec.err << " at " << target;
        EXPECT_EQ(rec.report.OutputSHA256, testkit::SHA256Of(want)) << "recovery at " << target;
      }
      // A chain that leaves a page of the database unwritten (a grown page
      // free at its commit) fails a restore whatever its runs; any other
      // gives recovery's image.
      std::optional<bool> failed;
      for (size_t fanIn : {size_t{0}, size_t{1}, size_t{2}, size_t{5}}) {
        SCOPED_TRACE(testing::Message() << "target " << target << " fan-in " << fanIn);
        RestoreOptions opt;
        opt.OutputPath = dir + "/out-" + std::to_string(target) + "-" + std::to_string(fanIn);
        opt.TXID = target;
        opt.MergeFanIn = fanIn;
        Error err = Restore(Context::Background(), file::NewReplicaClient(root), opt, Quiet());
        if (!failed) failed = bool(err);
        EXPECT_EQ(bool(err), *failed) << err;
        if (!err) {
          EXPECT_EQ(testkit::SHA256Of(*testkit::ReadImage(opt.OutputPath)), testkit::SHA256Of(want));
        }
      }
    }
  }
}

TEST_F(RestoreTest, ANameBesideTheOutputIsNotTouchedAndNothingIsReplaced) {
  Write(9, 1, history_->latest());
  RestoreOptions opt;
  opt.OutputPath = out_ + "/db";
  // A user's files: one named as the old temporary name, and the output
  // itself appearing while the restore runs is refused at publication.
  ASSERT_OK(base::WriteFileString(opt.OutputPath + ".tmp", "mine"));
  ASSERT_OK(Restore(Context::Background(), Client(), opt, Quiet()));
  EXPECT_EQ(*base::ReadFileString(opt.OutputPath + ".tmp"), "mine");

  auto again = Restore(Context::Background(), Client(), opt, Quiet());
  EXPECT_EQ(again.message(), "cannot restore, output path already exists: " + opt.OutputPath);
}

// What a killed restore left beside its output goes with the next restore
// into it (also the name a run killed just after creating its temporary
// leaves where files cannot be created without one); a temporary database
// another restore still holds, and another output's, stay.
TEST_F(RestoreTest, AbandonedTemporariesOfTheOutputAreRemoved) {
  Write(9, 1, history_->latest());
  RestoreOptions opt;
  opt.OutputPath = out_ + "/db";
  const std::string held = out_ + "/.db.restore-held.tmp";
  for (const std::string& p : {out_ + "/.db.restore-abandoned.tmp", held, out_ + "/.db.restore-killed.new",
                               out_ + "/.other.restore-x.tmp", out_ + "/.other.restore-x.new"}) {
    ASSERT_OK(base::WriteFileString(p, "partial"));
  }
  base::File holder = *base::File::OpenRead(held);
  ASSERT_OK(internal::TryLockAdvisory(holder));
  ASSERT_OK(Restore(Context::Background(), Client(), opt, Quiet()));
  auto names = *base::ReadDir(out_);
  std::set<std::string> left;
  for (const auto& e : names) left.insert(e.name);
  EXPECT_EQ(left,
            (std::set<std::string>{"db", ".db.restore-held.tmp", ".other.restore-x.tmp", ".other.restore-x.new"}));
}

// A follower holds its copy's lock from the start of the restore on: a
// second one is refused before it reads anything, naming the holder.
TEST_F(RestoreTest, ASecondFollowerIsRefused) {
  RestoreOptions opt;
  opt.OutputPath = out_ + "/db";
  opt.Follow = true;
  {
    auto lock = FollowLock::Acquire(opt.OutputPath);
    ASSERT_TRUE(lock.ok()) << lock.error();
    Error err = Restore(Context::Background(), Client(), opt, Quiet());
    EXPECT_TRUE(base::Is(err, ErrFollowerRunning)) << err;
    EXPECT_NE(
        err.message().find("(pid " + std::to_string(::getpid()) + ", lock file " + opt.OutputPath + "-follow.lock)"),
        std::string::npos)
        << err;
  }
  EXPECT_TRUE(base::IsNotExist(base::Lstat(opt.OutputPath + "-follow.lock").error()));
  EXPECT_TRUE(FollowLock::Acquire(opt.OutputPath).ok());

  // A follower into a directory that does not exist yet creates it for its
  // lock, restores and follows until it is stopped, then lets go.
  Write(9, 1, history_->latest());
  opt.OutputPath = out_ + "/new/dir/db";
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::atomic<bool> returned{false};
  std::thread stopper([&, cancel = cancel] {
    while (!returned && (!base::Stat(opt.OutputPath + "-follow.lock").ok() || !base::Stat(opt.OutputPath).ok())) {
      std::this_thread::sleep_for(1ms);
    }
    cancel();
  });
  EXPECT_OK(Restore(ctx, Client(), opt, Quiet()));
  returned = true;
  stopper.join();
  EXPECT_EQ(*ReadTXIDFile(opt.OutputPath), history_->latest());
  EXPECT_TRUE(base::IsNotExist(base::Lstat(opt.OutputPath + "-follow.lock").error()));
}

// An output named through a symbolic link is the file it leads to: its lock
// (and its TXID file and journal, which readers look for beside the file
// itself) are that file's, so a follower of the link and one of the file
// exclude each other. A link leading nowhere is refused, naming it.
TEST_F(RestoreTest, AFollowerThroughASymlinkTakesTheFilesLock) {
  const std::string db = out_ + "/db", link = out_ + "/link", dangling = out_ + "/dangling";
  ASSERT_EQ(::symlink("db", link.c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dangling.c_str()), 0);
  Write(9, 1, history_->latest());
  RestoreOptions opt;
  opt.OutputPath = db;
  ASSERT_OK(Restore(Context::Background(), Client(), opt, Quiet()));
  opt.Follow = true;
  {
    auto lock = FollowLock::Acquire(db);
    ASSERT_TRUE(lock.ok()) << lock.error();
    opt.OutputPath = link;
    Error err = Restore(Context::Background(), Client(), opt, Quiet());
    EXPECT_TRUE(base::Is(err, ErrFollowerRunning)) << err;
    EXPECT_NE(err.message().find("lock file " + db + "-follow.lock"), std::string::npos) << err;
  }
  EXPECT_TRUE(base::IsNotExist(base::Lstat(link + "-follow.lock").error()));
  opt.OutputPath = dangling;
  Error err = Restore(Context::Background(), Client(), opt, Quiet());
  EXPECT_NE(err.message().find(dangling), std::string::npos) << err;
  EXPECT_NE(err.message().find("symbolic link"), std::string::npos) << err;
  EXPECT_TRUE(base::IsNotExist(base::Lstat(dangling + "-follow.lock").error()));
}

// A follower killed after writing its first TXID file, before publishing,
// leaves that file without a copy. A plain restore into that output then
// publishes a copy at another TXID: the file must not be left to tell a
// follower started on the copy later that it is at the killed run's TXID
// (it would apply older files over newer pages).
TEST_F(RestoreTest, APlainRestoreLeavesNoTXIDFileOfAnEarlierRun) {
  Write(9, 1, history_->latest());
  RestoreOptions opt;
  opt.OutputPath = out_ + "/db";
  ASSERT_OK(WriteTXIDFile(opt.OutputPath, 3));
  ASSERT_OK(Restore(Context::Background(), Client(), opt, Quiet()));
  EXPECT_EQ(*ReadTXIDFile(opt.OutputPath), TXID{0});
}

// A lock file that is a symbolic link is refused at once, naming it: a lock
// taken through it would be on another file, and the name would never lead
// to the file locked.
TEST_F(RestoreTest, ALockFileThatIsASymlinkIsRefused) {
  const std::string db = out_ + "/db", lockPath = db + "-follow.lock";
  ASSERT_OK(base::WriteFileString(out_ + "/elsewhere", "keep"));
  ASSERT_EQ(::symlink("elsewhere", lockPath.c_str()), 0);
  auto acquiring = std::async(std::launch::async, [&] { return FollowLock::Acquire(db).error(); });
  if (acquiring.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    (void)base::Remove(lockPath);  // lets the loop end, so that the test can
    acquiring.wait();
    FAIL() << "acquiring the lock did not end";
  }
  Error err = acquiring.get();
  EXPECT_NE(err.message().find(lockPath), std::string::npos) << err;
  EXPECT_NE(err.message().find("symbolic link"), std::string::npos) << err;
  EXPECT_EQ(*base::ReadFileString(out_ + "/elsewhere"), "keep");
}

TEST_F(RestoreTest, AStaleJournalBesideTheOutputIsRefusedAndKept) {
  Write(9, 1, history_->latest());
  for (const char* suffix : {"-wal", "-journal"}) {
    SCOPED_TRACE(suffix);
    RestoreOptions opt;
    opt.OutputPath = out_ + "/db" + suffix;
    const std::string journal = opt.OutputPath + suffix;
    ASSERT_OK(base::WriteFileString(journal, "old changes"));
    auto err = Restore(Context::Background(), Client(), opt, Quiet());
    EXPECT_NE(err.message().find("stale journal " + journal), std::string::npos) << err.message();
    EXPECT_TRUE(base::IsNotExist(base::Lstat(opt.OutputPath).error()));
    EXPECT_EQ(*base::ReadFileString(journal), "old changes");
  }
}

TEST_F(RestoreTest, FailedIntegrityCheckPublishesNothing) {
  // A replica whose files are sound but whose database is not: a page of
  // the table b-tree overwritten with garbage before it was encoded.
  testkit::Image bad = history_->At(history_->latest());
  for (size_t i = 4096 * 3; i < 4096 * 4; i++) bad[i] = 0x5a;
  testkit::ReplicaBuilder b(root_, 4096,
                            [&](TXID t) -> const testkit::Image& { return t == 0 ? history_->At(0) : bad; });
  ASSERT_TRUE(b.Write({9, 1, 1, false}).ok());
  RestoreOptions opt;
  opt.OutputPath = out_ + "/db";
  opt.IntegrityCheck = IntegrityCheckMode::kQuick;
  Error err = Restore(Context::Background(), Client(), opt, Quiet());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("post-restore integrity check: ", 0), 0u) << err;
  EXPECT_TRUE(base::ReadDir(out_)->empty());
}

// Chains whose merge is not a whole database: the restore fails as it
// writes, and neither the output nor its temporary file is left.
TEST_F(RestoreTest, AChainWithAMissingPagePublishesNothing) {
  // Merged at once, or the increment merged as a later run over the
  // snapshot: a missing page fails the restore either way.
  struct Case {
    const char* name;
    std::vector<uint32_t> pgnos;  // of the increment growing 3 pages to 5
    size_t fanIn;
    std::string want;
  } cases[] = {
      {"hole", {5}, 0, "decode database: unexpected pgno while decoding page: read 5, expected 4"},
      {"short end", {4}, 0, "decode database: decode page 5: unexpected EOF"},
      {"hole, later run", {5}, 1, "decode database: decode page 4: unexpected EOF"},
      {"short end, later run", {4}, 1, "decode database: decode page 5: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(root_);
    for (int level : {0, 9}) ASSERT_OK(internal::MkdirAll(PGFLevelDir(root_, level), std::nullopt));
    ASSERT_OK(
        base::WriteFileString(PGFFilePath(root_, 9, 1, 1), pgfcraft::AsString(pgfcraft::Snapshot(4096, 3, 1).bytes)));
    ASSERT_OK(base::WriteFileString(PGFFilePath(root_, 0, 2, 2),
                                    pgfcraft::AsString(pgfcraft::Incremental(4096, 5, 2, 2, c.pgnos).bytes)));
    RestoreOptions opt;
    opt.OutputPath = out_ + "/db";
    opt.MergeFanIn = c.fanIn;
    Error err = Restore(Context::Background(), Client(), opt, Quiet());
    EXPECT_EQ(err ? err.message() : "", c.want);
    EXPECT_TRUE(base::ReadDir(out_)->empty());
  }
}

TEST_F(RestoreTest, OptionChecksInOrder) {
  auto opts = [](const char* out, TXID txid, SysTime ts, bool follow, int mode) {
    RestoreOptions o;
    o.OutputPath = out;
    o.TXID = txid;
    o.Timestamp = ts;
    o.Follow = follow;
    o.IntegrityCheck = IntegrityCheckMode(mode);
    return o;
  };
  struct {
    RestoreOptions opt;
    std::string want;
  } cases[] = {
      {opts("", 0, {}, false, 0), "output path required"},
      {opts("x", 3, kT0, false, 0), "cannot specify index & timestamp to restore"},
      {opts("x", 3, {}, true, 0), "cannot use follow mode with -txid"},
      {opts("x", 0, kT0, true, 0), "cannot use follow mode with -timestamp"},
      {opts("x", 0, {}, false, 3), "unsupported integrity check mode: 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(Restore(Context::Background(), Client(), c.opt, Quiet()).message(), c.want);
}

TEST_F(RestoreTest, OlderLayoutOnlyIsNamed) {
  ASSERT_OK(base::Mkdir(root_, 0755));
  ASSERT_OK(base::Mkdir(root_ + "/generations", 0755));
  ASSERT_OK(base::Mkdir(root_ + "/generations/0123456789abcdef", 0755));
  RestoreOptions opt;
  opt.OutputPath = out_ + "/db";
  Error err = Restore(Context::Background(), Client(), opt, Quiet());
  EXPECT_NE(err.message().find("older layout of generations"), std::string::npos) << err;
}

// One follow pass at a time, against the local replica.
class FollowPassTest : public RestoreTest {
 protected:
  // Restores at `at` and opens the result for following.
  void StartAt(TXID at) {
    db_ = out_ + "/follower";
    ASSERT_OK(base::WriteFileString(db_, std::string(history_->At(at).begin(), history_->At(at).end())));
    file_ = base::File::Open(db_, base::File::kRead | base::File::kWrite).value();
    client_ = Client();
  }
  FollowPass Pass(TXID after) {
    FollowTarget t{*client_, file_, db_, 4096, logger_, {}};
    return applyNewPGFFiles(Context::Background(), t, after);
  }
  testkit::Image Now() { return *testkit::ReadImage(db_); }

  std::string db_;
  base::File file_;
  std::shared_ptr<ReplicaClient> client_;
  base::Logger logger_{base::StderrSink(), base::Level::kError};
};

TEST_F(FollowPassTest, PassesOverLevels) {
  struct Case {
    const char* name;
    std::vector<testkit::FileSpec> files;
    TXID from, want;
  } cases[] = {
      {"NewLevel0Files", {{0, 11, 11}, {0, 12, 12}}, 10, 12},
      {"GapFilledFromLevel1", {{0, 15, 15}, {1, 11, 14}}, 10, 15},
      {"EmptyLevel0FilledFromLevel2", {{2, 11, 20}}, 10, 20},
      {"UnfillableGapStopsWithoutError", {{0, 11, 11}, {0, 14, 14}}, 10, 11},
      {"NothingNew", {{0, 5, 10}}, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(root_);
    for (const auto& f : c.files) Write(f.level, f.minTXID, f.maxTXID);
    StartAt(c.from);
    FollowPass pass = Pass(c.from);
    ASSERT_OK(pass.err) << pass.err;
    EXPECT_EQ(pass.reached, c.want);
    EXPECT_EQ(Masked(Now()), Masked(history_->At(c.want)));
  }
}

// A copy behind what levels 0 to 8 still hold (its files were compacted
// into snapshots and removed) moves on from the newest snapshot past it;
// with none, the pass fails, every time, and says how far behind it is.
TEST_F(FollowPassTest, ACopyBehindTheLevelsMovesOnFromTheNewestSnapshot) {
  struct Case {
    const char* name;
    std::vector<testkit::FileSpec> files;
    TXID want;
    std::string err;
  } cases[] = {
      {"snapshot then level 0", {{9, 1, 15}, {9, 1, 20}, {0, 21, 21}, {0, 22, 22}}, 22, ""},
      {"snapshot alone", {{9, 1, 20}}, 20, ""},
      {"snapshot then higher levels", {{9, 1, 20}, {2, 21, 25}, {0, 27, 27}}, 25, ""},
      {"no snapshot past the copy",
       {{9, 1, 8}, {0, 14, 14}},
       10,
       "cannot move on from TXID 000000000000000a: no file of levels 0 to 8 continues from it and no snapshot "
       "reaches past it"},
      {"only a higher level beyond",
       {{3, 14, 16}},
       10,
       "cannot move on from TXID 000000000000000a: no file of levels 0 to 8 continues from it and no snapshot "
       "reaches past it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(root_);
    TXID newest = 0;
    for (const auto& f : c.files) {
      Write(f.level, f.minTXID, f.maxTXID);
      newest = std::max(newest, f.maxTXID);
    }
    StartAt(10);
    for (int pass = 0; pass < 2; pass++) {
      FollowPass r = Pass(10);
      EXPECT_EQ(r.err ? r.err.message() : "", c.err);
      EXPECT_EQ(r.reached, c.want);
      EXPECT_EQ(r.replicaTXID, newest);
      EXPECT_EQ(r.pendingSince != SysTime{}, newest > c.want);
      EXPECT_EQ(Masked(Now()), Masked(history_->At(c.want)));
      if (!c.err.empty()) continue;
      StartAt(10);
    }
  }
}

TEST_F(FollowPassTest, EveryAppliedFileMarksPage1) {
  Write(0, 11, 11);
  Write(0, 12, 12);
  StartAt(10);
  testkit::Image before = Now();
  ASSERT_EQ(Pass(10).reached, 12u);
  testkit::Image after = Now();
  EXPECT_EQ(after[18], 1);
  EXPECT_EQ(after[19], 1);
  EXPECT_NE(std::vector<uint8_t>(after.begin() + 24, after.begin() + 28),
            std::vector<uint8_t>(before.begin() + 24, before.begin() + 28));
}

TEST_F(FollowPassTest, DamagedFileLeavesTheDatabaseUntouchedUntilReplaced) {
  Write(0, 11, 11);
  auto b = history_->Builder(root_);
  std::string path = b.PathOf({0, 12, 12, false});
  auto good = *b.Build({0, 12, 12, false});
  for (int damage = 0; damage < 2; damage++) {
    SCOPED_TRACE(damage);
    std::vector<uint8_t> bad = good;
    if (damage == 0) {
      bad[bad.size() / 2] ^= 0xff;  // a flipped bit in the middle
    } else {
      bad.resize(bad.size() - 20);  // cut inside the trailer
    }
    ASSERT_OK(base::WriteFileString(path, std::string(bad.begin(), bad.end())));
    // 11 is applied and kept; 12 never touches the database, pass after pass.
    StartAt(10);
    FollowPass first = Pass(10);
    ASSERT_TRUE(first.err);
    EXPECT_EQ(first.reached, 11u);
    EXPECT_EQ(Masked(Now()), Masked(history_->At(11)));
    testkit::Image before = Now();
    FollowPass r = Pass(11);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.reached, 11u);
    EXPECT_NE(r.err.message().find("apply pgf file (level=0, min=000000000000000c"), std::string::npos) << r.err;
    EXPECT_EQ(Now(), before);
    EXPECT_TRUE(base::ReadDir(staging_.path)->empty());
  }
  ASSERT_OK(base::WriteFileString(path, std::string(good.begin(), good.end())));
  ASSERT_EQ(Pass(11).reached, 12u);
  EXPECT_EQ(Masked(Now()), Masked(history_->At(12)));
}

// Files that pass every check of their own but that the copy cannot take:
// each is refused, pass after pass, and the copy stays as it was.
TEST_F(FollowPassTest, FilesTheCopyCannotTakeAreRefused) {
  const testkit::Image& at = history_->At(10);
  const uint32_t n = static_cast<uint32_t>(at.size() / 4096);
  // Page 1 of the copy recording a size of `pages`.
  auto page1Recording = [&](uint32_t pages) {
    std::vector<uint8_t> p1(at.begin(), at.begin() + 4096);
    pgf::PutU32(p1.data() + 28, pages);
    return p1;
  };
  auto file = [](uint32_t pageSize, uint32_t commit, std::vector<pgfcraft::Page> pages) {
    return pgfcraft::Build({pgfcraft::Header(pageSize, commit, 11, 11), std::move(pages), {}, {}}).bytes;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string want;
  } cases[] = {
      {"claims 2^31 pages", file(4096, 1u << 31, {{1, page1Recording(1u << 31)}}),
       base::Format("database size %d pages is not supported: the database has %d pages and the file adds 0",
                    int64_t{1} << 31, n)},
      {"claims one page", file(4096, 1, {}),
       base::Format("database size 1 pages disagrees with page 1, which records %d", n)},
      {"grows with a hole", file(4096, n + 2, {{1, page1Recording(n + 2)}, {n + 2, pgfcraft::PageData(4096, 7)}}),
       base::Format("database size %d pages is not supported: the database has %d pages and the file adds 1", n + 2,
                    n)},
      {"another page size", file(1024, n * 4, {{2, pgfcraft::PageData(1024, 7)}}),
       "page size 1024 differs from the database's page size 4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(root_);
    ASSERT_OK(internal::MkdirAll(PGFLevelDir(root_, 0), std::nullopt));
    ASSERT_OK(base::WriteFileString(PGFFilePath(root_, 0, 11, 11), pgfcraft::AsString(c.bytes)));
    StartAt(10);
    const testkit::Image before = Now();
    for (int pass = 0; pass < 2; pass++) {
      FollowPass r = Pass(10);
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.reached, 10u);
      EXPECT_EQ(r.err.message(), "apply pgf file (level=0, min=000000000000000b, max=000000000000000b): " + c.want);
      EXPECT_EQ(Now(), before);
    }
  }
}

}  // namespace
}  // namespace tarnwell

namespace tarnwell {
namespace {

// A follower killed half-way through a file: the journal it left takes the
// database back to the state before the file, whether SQLite finds it (a
// reader's connection) or the restarted follower does.
TEST_F(FollowPassTest, InterruptedApplyRollsBack) {
  for (bool bySQLite : {true, false}) {
    SCOPED_TRACE(bySQLite ? "rolled back by SQLite" : "rolled back by the follower");
    StartAt(10);
    const testkit::Image before = Now();
    const testkit::Image& next = history_->At(history_->latest());
    std::set<uint32_t> pages;
    for (uint32_t p = 1; p <= next.size() / 4096; p++) pages.insert(p);
    ASSERT_OK(writeRollbackJournal(file_, db_, 4096, pages, static_cast<uint32_t>(next.size() / 4096)));
    // Half of the new state written, as a crash would leave it.
    ASSERT_OK(file_.WriteAt(base::ConstBytes(next.data(), next.size() / 2), 0).err);
    if (bySQLite) {
      sqlite3* h = nullptr;
      ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT sum(bal), count(*) FROM acct", -1, &st, nullptr), SQLITE_OK)
          << sqlite3_errmsg(h);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      EXPECT_EQ(sqlite3_column_int64(st, 0), 1000 * sqlite3_column_int64(st, 1));
      sqlite3_finalize(st);
      sqlite3_close_v2(h);
    } else {
      ASSERT_OK(rollbackJournal(file_, db_, 4096));
    }
    EXPECT_EQ(Now(), before);
    EXPECT_FALSE(base::Stat(db_ + "-journal").ok());
  }
}

}  // namespace
}  // namespace tarnwell
