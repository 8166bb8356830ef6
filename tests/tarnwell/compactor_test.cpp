#include "tarnwell/maintenance/compactor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/assert_ok.h"
#include "base/log.h"
#include "gs/replica_client.h"
#include "internal/metrics.h"
#include "tarnwell/maintenance_testutil.h"
#include "testkit/gcs_server.h"

namespace tarnwell::maintest {
namespace {

using namespace std::chrono_literals;

// ============================================================================
// The compaction ladder
// ============================================================================

// Level-0 files of a few hundred real transactions, compacted step by step
// into levels 1, 2 and 3 on a local directory and on the Cloud Storage test
// server: after every step each level stays gap-free and every sampled TXID
// recovers to the very database it recovered to before.
class CompactionLadderTest : public MaintenanceTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    MaintenanceTest::SetUp();
    if (GetParam() == "file") {
      client_ = local_;
      return;
    }
    auto s = testkit::GCSServer::Start();
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    server_->CreateBucket("bucket");
    ASSERT_EQ(setenv("STORAGE_EMULATOR_HOST", server_->host().c_str(), 1), 0);
    auto gs = gs::NewReplicaClient();
    gs->Bucket = "bucket";
    gs->Path = "db";
    client_ = gs;
  }
  void TearDown() override {
    unsetenv("STORAGE_EMULATOR_HOST");
    MaintenanceTest::TearDown();
  }

  void PutL0(TXID from, TXID to) {
    for (TXID t = from; t <= to; ++t) ASSERT_OK(Put(*client_, L(0, t, t), scratch_)) << t;
  }

  std::unique_ptr<testkit::GCSServer> server_;
  std::shared_ptr<ReplicaClient> client_;
};

TEST_P(CompactionLadderTest, EveryStepKeepsEveryRecoverableState) {
  const MaintenanceHistory& h = History();
  const TXID last = h.latest();
  const TXID b1 = h.vacuumed + 1, b2 = h.incremental + 5;  // boundaries past the two shrinks
  ASSERT_LT(b2, last);

  Compactor c(client_, base::Logger(std::make_shared<base::MemorySink>()));
  c.VerifyCompaction = true;
  const std::vector<TXID> samples = {1, 37, h.vacuumed - 1, h.vacuumed, b1, b1 + 1, h.incremental, b2, b2 + 1, last};

  std::map<TXID, std::string> want;
  auto check = [&](const std::string& step, TXID upTo) {
    for (int level = 1; level <= 3; ++level) {
      EXPECT_OK(c.VerifyLevelConsistency(Context::Background(), level)) << step << ", level " << level;
    }
    for (TXID t : samples) {
      if (t > upTo) continue;
      if (!want.count(t)) {
        // The first recovery of a TXID is held to the database itself.
        want[t] = testkit::SHA256Of(h.At(t));
      }
      EXPECT_EQ(Recovered(*client_, t), want[t]) << step << ", TXID " << t;
    }
  };
  auto compact = [&](int level, TXID min, TXID max) {
    auto info = c.Compact(Context::Background(), level);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(Name((*info)->Level, (*info)->MinTXID, (*info)->MaxTXID), Name(level, min, max));
  };

  PutL0(1, b1);
  check("level 0 only", b1);
  compact(1, 1, b1);
  check("first level-1 file", b1);
  PutL0(b1 + 1, b2);
  compact(1, b1 + 1, b2);
  check("second level-1 file", b2);
  compact(2, 1, b2);
  check("level 2", b2);
  PutL0(b2 + 1, last);
  compact(1, b2 + 1, last);
  compact(2, b2 + 1, last);
  check("second level-2 file", last);
  compact(3, 1, last);
  check("level 3", last);

  EXPECT_EQ(LevelNames(*client_, 3), std::vector<std::string>{Name(3, 1, last)});
  auto again = c.Compact(Context::Background(), 3);
  EXPECT_TRUE(!again && base::Is(again.error(), ErrNoCompaction));
  ExpectNoLeftovers();
}

INSTANTIATE_TEST_SUITE_P(Clients, CompactionLadderTest, ::testing::Values("file", "gs"));

// ============================================================================
// Which files are merged, and what a compaction reports
// ============================================================================

TEST_F(MaintenanceTest, CompactEdges) {
  Compactor c(spy_, base::Logger(std::make_shared<base::MemorySink>()));
  auto none = c.Compact(Context::Background(), 1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoCompaction)) << none.error().message();

  // An empty destination takes the source from TXID 1 on.
  Write({L(0, 1, 1), L(0, 2, 2), L(0, 3, 5)});
  auto first = c.Compact(Context::Background(), 1);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(Name((*first)->Level, (*first)->MinTXID, (*first)->MaxTXID), Name(1, 1, 5));

  // Source files that end at or below the destination's newest: nothing.
  auto nothing = c.Compact(Context::Background(), 1);
  EXPECT_TRUE(!nothing && base::Is(nothing.error(), ErrNoCompaction));
  EXPECT_EQ(Recovered(*local_, 5), testkit::SHA256Of(History().At(5)));
}

TEST_F(MaintenanceTest, LocalCopiesAndTheCache) {
  Write({L(0, 1, 1), L(0, 2, 2), L(0, 3, 3)});
  Compactor c(spy_, base::Logger(std::make_shared<base::MemorySink>()));
  std::vector<std::string> localAsked;
  c.LocalFileOpener = [&](int level, TXID min, TXID max) -> Result<std::unique_ptr<base::ReadCloser>> {
    localAsked.push_back(Name(level, min, max));
    if (min == 2) return base::Error::New("local disk on fire");
    if (min == 3) {  // a local copy: the replica is not asked for it
      auto f = base::File::OpenRead(PathOf(0, 3, 3));
      if (!f) return f.error();
      return std::unique_ptr<base::ReadCloser>(std::make_unique<base::File>(std::move(*f)));
    }
    return base::SysError("open", "local", ENOENT);
  };

  // A local copy that fails for another reason than absence fails it all.
  auto failed = c.Compact(Context::Background(), 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "open local pgf file: local disk on fire");
  EXPECT_TRUE(LevelNames(*local_, 1).empty());

  // An absent local copy is read from the replica.
  c.LocalFileOpener = [&, inner = c.LocalFileOpener](int level, TXID min, TXID max) {
    return min == 2 ? Result<std::unique_ptr<base::ReadCloser>>(base::SysError("open", "local", ENOENT))
                    : inner(level, min, max);
  };
  spy_->Reset();
  std::map<int, pgf::FileInfo> cache;
  c.CacheGetter = [&](int level) -> std::optional<pgf::FileInfo> {
    if (!cache.count(level)) return std::nullopt;
    return cache[level];
  };
  c.CacheSetter = [&](int level, const pgf::FileInfo& info) { cache[level] = info; };
  auto made = c.Compact(Context::Background(), 1);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(spy_->opened(), (std::vector<std::string>{Name(0, 1, 1), Name(0, 2, 2)}));
  EXPECT_EQ(cache[1].MaxTXID, 3u);

  // With an entry in the cache the level is not listed.
  spy_->Reset();
  auto max = c.MaxPGFFileInfo(Context::Background(), 1);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->MaxTXID, 3u);
  EXPECT_EQ(spy_->listings().count(1), 0u);
  // Without one the listing fills it; ties keep the earlier file.
  cache.clear();
  ASSERT_TRUE(c.MaxPGFFileInfo(Context::Background(), 0));
  EXPECT_EQ(cache[0].MaxTXID, 3u);
  EXPECT_EQ(spy_->listings()[0], 1);
}

TEST_F(MaintenanceTest, FailedPostCompactionCheckStillReturnsTheFile) {
  // Level 1 ends at 5; a level-0 run from 7 on lands after a gap.
  Write({L(1, 1, 5), L(0, 7, 7), L(0, 8, 9)});
  auto sink = std::make_shared<base::MemorySink>();
  Compactor c(spy_, base::Logger(sink, base::Level::kDebug));
  c.VerifyCompaction = true;
  internal::Counter& counter = CompactionVerifyErrorCounterVec().WithLabelValues({"post-check-test"});
  c.CompactionVerifyErrorCounter = &counter;
  auto made = c.Compact(Context::Background(), 1);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(Name((*made)->Level, (*made)->MinTXID, (*made)->MaxTXID), Name(1, 7, 9));
  EXPECT_EQ(counter.Value(), 1);
  std::vector<std::string> warnings;
  for (const std::string& l : sink->lines()) {
    if (l.find("level=WARN") != std::string::npos) warnings.push_back(l);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("msg=\"post-compaction verification failed\" level=1 error=\"TXID gap detected: "
                             "prev.MaxTXID=0000000000000005, next.MinTXID=0000000000000007 (expected "
                             "0000000000000006)\""),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(internal::DefaultRegistry().ExpositionText().find(
                "tarnwell_compaction_verify_error_count{db=\"post-check-test\"} 1"),
            std::string::npos);
}

TEST_F(MaintenanceTest, InputsWithChecksumsCannotBeMerged) {
  // The merged header says "no checksums"; a first input with a pre-apply
  // checksum, or a last one with a post-apply checksum, contradicts it.
  struct Case {
    std::vector<FileSpec> files;
    std::string why;
  } cases[] = {
      {{L(0, 1, 1), FileSpec{0, 2, 2}}, "post-apply checksum not allowed"},
      {{L(1, 1, 1), FileSpec{0, 2, 2}, L(0, 3, 3)}, "pre-apply checksum not allowed"},
  };
  for (const Case& tc : cases) {
    ASSERT_OK(local_->DeleteAll(Context::Background()));
    Write(tc.files);
    Compactor c(spy_, base::Logger(std::make_shared<base::MemorySink>()));
    auto made = c.Compact(Context::Background(), 1);
    ASSERT_FALSE(made) << tc.why;
    EXPECT_EQ(made.error().message().rfind("write pgf file: ", 0), 0u) << made.error().message();
    EXPECT_NE(made.error().message().find(tc.why), std::string::npos) << made.error().message();
    std::vector<std::string> level1;
    for (const FileSpec& f : tc.files) {
      if (f.level == 1) level1.push_back(Name(1, f.minTXID, f.maxTXID));
    }
    EXPECT_EQ(LevelNames(*local_, 1), level1);
  }
  ExpectNoLeftovers();
}

TEST_F(MaintenanceTest, VerifyLevelConsistency) {
  struct Case {
    std::vector<std::pair<TXID, TXID>> files;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{1, 5}}, ""},
      {{{1, 5}, {6, 9}, {10, 12}}, ""},
      {{{1, 5}, {6, 9}, {11, 12}},
       "TXID gap detected: prev.MaxTXID=0000000000000009, next.MinTXID=000000000000000b (expected 000000000000000a)"},
      {{{1, 5}, {5, 9}}, "TXID overlap detected: prev.MaxTXID=0000000000000005, next.MinTXID=0000000000000005"},
  };
  Compactor c(local_, base::Logger(std::make_shared<base::MemorySink>()));
  for (const Case& tc : cases) {
    ASSERT_OK(base::RemoveAll(root_ + "/pgf/2"));
    ASSERT_OK(base::Mkdir(root_ + "/pgf/2"));
    // Only the names matter to a listing.
    for (auto [min, max] : tc.files) ASSERT_OK(base::WriteFileString(PathOf(2, min, max), ""));
    Error err = c.VerifyLevelConsistency(Context::Background(), 2);
    EXPECT_EQ(err ? err.message() : "", tc.want);
  }
}

// A compaction whose context is cancelled while the upload waits on a
// stalled download returns, leaves nothing in the destination level and
// nothing behind in the staging directory.
TEST_F(MaintenanceTest, CancelledWhileTheUploadIsBlocked) {
  auto s = testkit::GCSServer::Start();
  ASSERT_TRUE(s) << s.error().message();
  std::unique_ptr<testkit::GCSServer> server = std::move(*s);
  server->CreateBucket("bucket");
  ASSERT_EQ(setenv("STORAGE_EMULATOR_HOST", server->host().c_str(), 1), 0);
  struct Unset {
    ~Unset() { unsetenv("STORAGE_EMULATOR_HOST"); }
  } unset;
  auto gs = gs::NewReplicaClient();
  gs->Bucket = "bucket";
  gs->Path = "db";
  for (TXID t = 1; t <= 20; ++t) ASSERT_OK(Put(*gs, L(0, t, t), scratch_));

  server->StallDownloadsAfter(100);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (server->StalledDownloads() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    cancel();
  });
  Compactor c(gs, base::Logger(std::make_shared<base::MemorySink>()));
  auto made = c.Compact(ctx, 1);
  canceller.join();
  server->ReleaseStalls();
  ASSERT_FALSE(made);
  EXPECT_TRUE(base::Is(made.error(), base::ErrCanceled)) << made.error().message();
  for (const std::string& name : server->ObjectNames("bucket")) {
    EXPECT_EQ(name.rfind("db/pgf/1/", 0), std::string::npos) << name;
  }
  ExpectNoLeftovers();
}

}  // namespace
}  // namespace tarnwell::maintest
