#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/assert_ok.h"
#include "base/log.h"
#include "tarnwell/maintenance/compactor.h"
#include "tarnwell/maintenance/retention_digest.h"
#include "tarnwell/maintenance/retention_validation.h"
#include "tarnwell/maintenance/retention_view.h"
#include "tarnwell/maintenance_testutil.h"

namespace tarnwell::maintest {
namespace {

using namespace std::chrono_literals;

class RetentionTest : public MaintenanceTest {
 public:
  void SetMode(bool full) {
    if (full) {
      setenv(kFullRetentionValidationEnv, "1", 1);
    } else {
      // Removes the variable rather than setting it to another value, which gives the same state
      // as an environment that never had it.
      unsetenv(kFullRetentionValidationEnv);
    }
  }

  // A compactor over the spy whose local copies are "deleted" into a list.
  Compactor MakeCompactor(bool enabled) {
    // The logger takes the sink that `sink_` holds at this moment. A test that swaps `sink_` must
    // do so before calling this, or `Logged` searches a sink the compactor doesn't write to.
    Compactor c(spy_, base::Logger(sink_, base::Level::kDebug));
    c.RetentionEnabled = enabled;
    // The callback captures the fixture, so the compactor must not outlive the test. Returning an
    // empty `Error` reports success, which lets the run go on as though the local copy were gone.
    c.LocalFileDeleter = [this](int level, TXID min, TXID max) {
      localDeleted_.push_back(Name(level, min, max));
      return Error();
    };
    return c;
  }

  // The digests every TXID in [from, to] recovers to now.
  std::map<TXID, std::string> Digests(TXID from, TXID to) {
    // Recovery goes through `local_` and not the spy, so taking digests adds nothing to the opens
    // a test counts. Comparing two of these maps checks the set of TXIDs as well as each digest.
    std::map<TXID, std::string> out;
    for (TXID t = from; t <= to; ++t) out[t] = Recovered(*local_, t);
    return out;
  }

  // Writes the file of `spec` (no checksums), with `edit` applied to its
  // pages: a valid PGF file that says something else than the history.
  void WriteEdited(int level, TXID min, TXID max, const std::function<void(uint32_t, std::vector<uint8_t>&)>& edit) {
    const Image& after = History().At(max);
    // With `min` 1 this asks for state 0, but its bytes are not compared then: the `min == 1` test
    // below already counts each page as changed.
    const Image& before = History().At(min - 1);
    pgf::Header h;
    h.Version = pgf::Version;
    h.Flags = pgf::HeaderFlagNoChecksum;
    h.PageSize = kPageSize;
    h.Commit = static_cast<uint32_t>(after.size() / kPageSize);
    h.MinTXID = min;
    h.MaxTXID = max;
    h.Timestamp = 1700000000000;
    std::map<uint32_t, std::vector<uint8_t>> copies;
    std::map<uint32_t, const uint8_t*> ptrs;
    // Page numbers start at 1, so page p sits at offset (p - 1) * kPageSize. The lock page is left
    // out of the file.
    for (uint32_t p = 1; p <= h.Commit; ++p) {
      if (p == pgf::LockPgno(kPageSize)) continue;
      const size_t off = static_cast<size_t>(p - 1) * kPageSize;
      // A file starting at TXID 1 carries the full image, a later one just the pages that differ
      // from the state before it. The size test has to come before the `memcmp`, which would
      // otherwise read past the end of `before` for pages added since.
      const bool changed = min == 1 || off + kPageSize > before.size() ||
                           std::memcmp(before.data() + off, after.data() + off, kPageSize) != 0;
      if (!changed) continue;
      // `copies` owns the bytes that `ptrs` points to, and map nodes don't move as more pages are
      // added. The pointer is taken after `edit`, which may make the vector reallocate.
      copies[p].assign(after.begin() + off, after.begin() + off + kPageSize);
      edit(p, copies[p]);
      ptrs[p] = copies[p].data();
    }
    auto bytes = testkit::EncodePGF(h, ptrs, 0);
    // A fatal assertion leaves just this helper; the calling test is marked failed but carries on.
    ASSERT_TRUE(bytes) << bytes.error().message();
    base::BytesReader rd(base::ConstBytes(bytes->data(), bytes->size()));
    auto info = local_->WritePGFFile(Context::Background(), level, min, max, rd);
    ASSERT_TRUE(info) << info.error().message();
  }

  // Level 0 from 1 to 24, snapshots ending at 5, 10 and 20; nothing else.
  void WriteThreeSnapshots() {
    ASSERT_OK(local_->DeleteAll(Context::Background()));
    std::vector<FileSpec> files;
    for (TXID t = 1; t <= 24; ++t) files.push_back(L(0, t, t));
    for (TXID t : {5, 10, 20}) files.push_back(L(9, 1, t));
    Write(files);
  }

  // Searches everything the current sink has collected, including lines from earlier cases if the
  // test did not replace the sink.
  bool Logged(const std::string& part) const {
    for (const std::string& l : sink_->lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  // Names in the order the local deleter was called. Tests compare that order too, and clear the
  // list before each run.
  std::vector<std::string> localDeleted_;
};

// SQLite's user_version: a change that leaves a sound database, but another.
void BumpUserVersion(uint32_t pgno, std::vector<uint8_t>& page) {
  // user_version is a big-endian 32-bit field at offset 60 of page 1, so byte 63 is its lowest
  // byte and the flip changes the value by one. Other pages pass through untouched.
  if (pgno == 1) page[63] ^= 1;
}

// Names of files holding one TXID each, in ascending order. An empty range is fine: `Range(0, 1,
// 0)` gives no names, which is what a run that deletes nothing is compared with.
std::vector<std::string> Range(int level, TXID from, TXID to) {
  std::vector<std::string> out;
  for (TXID t = from; t <= to; ++t) out.push_back(Name(level, t, t));
  return out;
}

// ============================================================================
// Retention below a TXID, in both modes
// ============================================================================

TEST_F(RetentionTest, RetentionByTXIDKeepsEveryStateItPromises) {
  // Level 0 runs past the VACUUM, so the history the replacement stands in
  // for shrinks on the way.
  const TXID b = History().vacuumed + 2, last = b + 8;
  struct Case {
    bool full, enabled;
  } cases[] = {{false, true}, {true, true}, {false, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(base::Format("full=%v enabled=%v", tc.full, tc.enabled));
    ASSERT_OK(local_->DeleteAll(Context::Background()));
    std::vector<FileSpec> files;
    for (TXID t = 1; t <= last; ++t) files.push_back(L(0, t, t));
    files.push_back(L(1, 1, b));
    files.push_back(L(1, b + 1, last));
    Write(files);
    const std::map<TXID, std::string> before = Digests(b, last);
    SetMode(tc.full);
    localDeleted_.clear();
    spy_->Reset();

    Compactor c = MakeCompactor(tc.enabled);
    ASSERT_OK(c.EnforceRetentionByTXID(Context::Background(), 0, b + 1));

    // The replacement is checked once; in full mode its pages are exactly
    // the history's, so the proof is SQLite's check of the snapshot, with no
    // recovery (which would open far more).
    std::vector<std::string> opened = spy_->opened();
    std::vector<std::string> want = tc.full ? Range(0, 1, b) : std::vector<std::string>{};
    want.push_back(Name(1, 1, b));
    EXPECT_EQ(opened, want);

    EXPECT_EQ(localDeleted_, Range(0, 1, b));
    std::vector<std::string> level0 = LevelNames(*local_, 0);
    EXPECT_EQ(level0, tc.enabled ? Range(0, b + 1, last) : Range(0, 1, last));
    EXPECT_EQ(Logged("skipping remote deletion (retention disabled)\" level=0 count=" + std::to_string(b)),
              !tc.enabled);
    EXPECT_EQ(Digests(b, last), before);
  }
  ExpectNoLeftovers();
}

// With a creation cutoff only the level's old files before its first young
// one go: a young file among old ones (a clock that stepped back, a file
// without a creation time) keeps the files after it, so the level keeps one
// contiguous range.
TEST_F(RetentionTest, RetentionByTXIDAndAgeDeletesOnlyTheOldPrefix) {
  std::vector<FileSpec> files;
  for (TXID t = 1; t <= 12; ++t) files.push_back(L(0, t, t));
  files.push_back(L(1, 1, 12));
  Write(files);
  for (TXID t = 1; t <= 8; ++t) SetAge(0, t, t, t == 5 ? 1h : 48h);
  Compactor c = MakeCompactor(true);
  ASSERT_OK(c.EnforceRetentionByTXID(Context::Background(), 0, 13, std::chrono::system_clock::now() - 24h));
  EXPECT_EQ(LevelNames(*local_, 0), Range(0, 5, 12));
  EXPECT_OK(c.VerifyLevelConsistency(Context::Background(), 0));
  ExpectNoLeftovers();
}

TEST_F(RetentionTest, ADamagedOrMissingReplacementDeletesNothing) {
  const std::string r = "0000000000000001-000000000000000a";
  struct Case {
    std::string name;
    std::function<void(RetentionTest&)> damage;
    std::string want;  // part of the error
  } cases[] = {
      {"flipped byte",
       [](RetentionTest& t) {
         std::string path = t.PathOf(1, 1, 10);
         auto bytes = base::ReadFileString(path);
         ASSERT_TRUE(bytes);
         (*bytes)[bytes->size() / 2] ^= 0x20;
         ASSERT_OK(base::Remove(path));
         ASSERT_OK(base::WriteFileString(path, *bytes));
       },
       "invalid retention object level 1 " + r + ": "},
      {"gone when opened",
       [](RetentionTest& t) {
         t.spy_->failOpen = [&t](int level, TXID min, TXID max) {
           if (level != 1) return Error();
           return NewPGFError("open", t.PathOf(level, min, max), level, min, max,
                              base::SysError("open", t.PathOf(level, min, max), ENOENT));
         };
       },
       r + ".pgf"},
      {"gone from the listing", [](RetentionTest& t) { ASSERT_OK(base::Remove(t.PathOf(1, 1, 10))); },
       "retention replacement gap at TXID 0000000000000001"},
  };
  for (bool full : {false, true}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.name + (full ? ", full mode" : ", normal mode"));
      ASSERT_OK(local_->DeleteAll(Context::Background()));
      spy_->failOpen = nullptr;
      std::vector<FileSpec> files;
      for (TXID t = 1; t <= 12; ++t) files.push_back(L(0, t, t));
      files.push_back(L(1, 1, 10));
      Write(files);
      tc.damage(*this);
      const std::vector<std::string> stored = AllNames(*local_);
      SetMode(full);
      localDeleted_.clear();

      Compactor c = MakeCompactor(true);
      Error err = c.EnforceRetentionByTXID(Context::Background(), 0, 11);
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(tc.want), std::string::npos) << err.message();
      EXPECT_EQ(AllNames(*local_), stored);
      EXPECT_TRUE(localDeleted_.empty());
    }
  }
  ExpectNoLeftovers();
}

// Full mode proves a replacement by content: one that differs from the
// history in a single byte of one page, yet is a sound database, is refused.
// The Compactor's own flag asks for full mode as the environment does.
TEST_F(RetentionTest, FullModeRefusesAReplacementThatDiffers) {
  const std::string differs =
      "retention delta 0000000000000002-000000000000000c differs from independently recovered source state";
  struct Case {
    bool edited;
    bool byFlag;  // full mode from FullRetentionValidation, not the environment
    std::string want;
  } cases[] = {
      {false, false, ""},
      {true, false, differs},
      {true, true, differs},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(base::Format("edited=%v byFlag=%v", tc.edited, tc.byFlag));
    SetMode(!tc.byFlag);
    ASSERT_OK(local_->DeleteAll(Context::Background()));
    std::vector<FileSpec> files;
    for (TXID t = 1; t <= 14; ++t) files.push_back(L(0, t, t));
    files.push_back(L(1, 1, 1));
    Write(files);
    WriteEdited(
        1, 2, 12, tc.edited ? BumpUserVersion : [](uint32_t, std::vector<uint8_t>&) {});
    const std::vector<std::string> stored = AllNames(*local_);
    localDeleted_.clear();

    Compactor c = MakeCompactor(true);
    c.FullRetentionValidation = tc.byFlag;
    Error err = c.EnforceRetentionByTXID(Context::Background(), 0, 13);
    EXPECT_EQ(err ? err.message() : "", tc.want);
    if (tc.edited) {
      EXPECT_EQ(AllNames(*local_), stored);
      EXPECT_TRUE(localDeleted_.empty());
    } else {
      EXPECT_EQ(LevelNames(*local_, 0), Range(0, 13, 14));
      EXPECT_EQ(Recovered(*local_, 14), testkit::SHA256Of(History().At(14)));
    }
  }
  ExpectNoLeftovers();
}

// A replacement that reaches back before the history it replaces: its pages
// that no source wrote are held to the state before the first source (the
// prefix), recovered on its own.
TEST_F(RetentionTest, FullModeHoldsOlderPagesToThePrefix) {
  const Image& at5 = History().At(5);
  const Image& at15 = History().At(15);
  uint32_t untouched = 0;
  for (uint32_t p = 2; untouched == 0 && p * kPageSize <= std::min(at5.size(), at15.size()); ++p) {
    const size_t off = static_cast<size_t>(p - 1) * kPageSize;
    if (std::memcmp(at5.data() + off, at15.data() + off, kPageSize) == 0) untouched = p;
  }
  ASSERT_NE(untouched, 0u) << "every page changed between TXIDs 5 and 15";

  struct Case {
    bool edited;
    std::string want;
  } cases[] = {{false, ""}, {true, "retention delta 0000000000000001-000000000000000f"}};
  SetMode(true);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.edited ? "edited" : "faithful");
    ASSERT_OK(local_->DeleteAll(Context::Background()));
    std::vector<FileSpec> files = {L(9, 1, 5)};
    for (TXID t = 6; t <= 20; ++t) files.push_back(L(0, t, t));
    Write(files);
    WriteEdited(1, 1, 15, [&](uint32_t pgno, std::vector<uint8_t>& page) {
      if (tc.edited && pgno == untouched) page[kPageSize / 2] ^= 0x40;
    });
    const std::vector<std::string> stored = AllNames(*local_);
    const std::map<TXID, std::string> before = Digests(15, 20);
    spy_->Reset();

    Compactor c = MakeCompactor(true);
    Error err = c.EnforceRetentionByTXID(Context::Background(), 0, 16);
    if (!tc.edited) {
      ASSERT_OK(err) << err.message();
      // Sources, the prefix's geometry, the replacement, and the one file
      // of the prefix's recovery: no state comparison.
      std::vector<std::string> want = Range(0, 6, 15);
      want.insert(want.end(), {Name(1, 1, 15), Name(9, 1, 5), Name(9, 1, 5)});
      EXPECT_EQ(spy_->opened(), want);
      EXPECT_EQ(LevelNames(*local_, 0), Range(0, 16, 20));
      EXPECT_EQ(Digests(15, 20), before);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(tc.want), std::string::npos) << err.message();
      EXPECT_EQ(AllNames(*local_), stored);
    }
  }
  ExpectNoLeftovers();
}

// ============================================================================
// Snapshot retention
// ============================================================================

TEST_F(RetentionTest, SnapshotRetention) {
  struct Case {
    std::string name;
    bool full;
    std::vector<TXID> old;                        // snapshots two days old (the others are new)
    std::function<void(RetentionTest&)> prepare;  // damage, if any
    std::vector<std::string> left;                // level 9 afterwards
    TXID minTXID;
    std::string err;
  } cases[] = {
      // The newest old one stays: the window's first restore points are
      // built on it.
      {"old ones go, normal mode", false, {5, 10}, nullptr, {Name(9, 1, 10), Name(9, 1, 20)}, 10, ""},
      {"old ones go, full mode", true, {5, 10}, nullptr, {Name(9, 1, 10), Name(9, 1, 20)}, 10, ""},
      {"the newest stays however old", false, {5, 10, 20}, nullptr, {Name(9, 1, 20)}, 20, ""},
      {"one old one is the window's base", false, {5}, nullptr, {Name(9, 1, 5), Name(9, 1, 10), Name(9, 1, 20)}, 5, ""},
      {"nothing old", true, {}, nullptr, {Name(9, 1, 5), Name(9, 1, 10), Name(9, 1, 20)}, 5, ""},
      {"a damaged kept snapshot stops it",
       false,
       {5, 10},
       [](RetentionTest& t) {
         std::string path = t.PathOf(9, 1, 20);
         auto bytes = base::ReadFileString(path);
         ASSERT_TRUE(bytes);
         (*bytes)[200] ^= 1;
         ASSERT_OK(base::Remove(path));
         ASSERT_OK(base::WriteFileString(path, *bytes));
       },
       {Name(9, 1, 5), Name(9, 1, 10), Name(9, 1, 20)},
       0,
       "invalid retention object level 9 "},
      {"a kept snapshot that is another database",
       true,
       {5, 10},
       [](RetentionTest& t) {
         ASSERT_OK(base::Remove(t.PathOf(9, 1, 20)));
         t.WriteEdited(9, 1, 20, BumpUserVersion);
       },
       {Name(9, 1, 5), Name(9, 1, 10), Name(9, 1, 20)},
       0,
       "retained snapshot 0000000000000014 differs from independent history"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteThreeSnapshots();
    for (TXID t : tc.old) SetAge(9, 1, t, 48h);
    if (tc.prepare) tc.prepare(*this);
    const std::vector<std::string> level0 = LevelNames(*local_, 0);
    const std::map<TXID, std::string> before = Digests(20, 24);
    SetMode(tc.full);
    localDeleted_.clear();

    Compactor c = MakeCompactor(true);
    auto kept = c.EnforceSnapshotRetention(Context::Background(), 24h);
    if (tc.err.empty()) {
      ASSERT_TRUE(kept) << kept.error().message();
      EXPECT_EQ(*kept, tc.minTXID);
    } else {
      ASSERT_FALSE(kept);
      EXPECT_NE(kept.error().message().find(tc.err), std::string::npos) << kept.error().message();
      EXPECT_TRUE(localDeleted_.empty());
    }
    EXPECT_EQ(LevelNames(*local_, 9), tc.left);
    EXPECT_EQ(LevelNames(*local_, 0), level0);
    if (tc.err.empty()) {
      EXPECT_EQ(Digests(20, 24), before);
    }
  }
  ExpectNoLeftovers();
}

// Count-based: the newest N snapshots stay, whatever their age; at least
// one always does.
TEST_F(RetentionTest, SnapshotCountRetention) {
  struct Case {
    size_t keep;
    std::vector<std::string> left;
    TXID minTXID;
  } cases[] = {
      {2, {Name(9, 1, 10), Name(9, 1, 20)}, 10},
      {1, {Name(9, 1, 20)}, 20},
      {0, {Name(9, 1, 20)}, 20},
      {5, {Name(9, 1, 5), Name(9, 1, 10), Name(9, 1, 20)}, 5},
  };
  SetMode(false);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.keep);
    WriteThreeSnapshots();
    // The oldest snapshot is the newest by age: age plays no part.
    SetAge(9, 1, 20, 48h);
    const std::map<TXID, std::string> before = Digests(20, 24);
    Compactor c = MakeCompactor(true);
    auto kept = c.EnforceSnapshotCountRetention(Context::Background(), tc.keep);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, tc.minTXID);
    EXPECT_EQ(LevelNames(*local_, 9), tc.left);
    EXPECT_EQ(Digests(20, 24), before);
  }
  ExpectNoLeftovers();
}

// ============================================================================
// Level-0 retention
// ============================================================================

TEST_F(RetentionTest, L0Retention) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds retention;
    bool level1;
    std::set<TXID> young;  // level-0 files younger than the cutoff
    std::vector<std::string> left;
  } cases[] = {
      {"a young file stops the walk", 5min, true, {13}, Range(0, 13, 24)},
      {"files past level 1 stay however old", 5min, true, {}, Range(0, 16, 24)},
      {"no level 1, nothing to do", 5min, false, {}, Range(0, 1, 24)},
      {"a zero duration does nothing", 0s, true, {}, Range(0, 1, 24)},
      {"a negative one neither", -5min, true, {}, Range(0, 1, 24)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_OK(local_->DeleteAll(Context::Background()));
    std::vector<FileSpec> files;
    for (TXID t = 1; t <= 24; ++t) files.push_back(L(0, t, t));
    if (tc.level1) files.push_back(L(1, 1, 15));
    Write(files);
    for (TXID t = 1; t <= 24; ++t) {
      if (!tc.young.count(t)) SetAge(0, t, t, 1h);
    }
    const std::map<TXID, std::string> before = Digests(15, 24);
    spy_->Reset();
    sink_ = std::make_shared<base::MemorySink>();
    localDeleted_.clear();

    Compactor c = MakeCompactor(true);
    ASSERT_OK(c.EnforceL0Retention(Context::Background(), tc.retention));
    EXPECT_EQ(LevelNames(*local_, 0), tc.left);
    const size_t gone = 24 - tc.left.size();
    EXPECT_EQ(localDeleted_, Range(0, 1, gone));
    EXPECT_EQ(Logged(base::Format("l0 retention enforced\" deleted_count=%d max_l1_txid=000000000000000f", gone)),
              gone > 0);
    if (tc.retention <= 0s) {
      EXPECT_TRUE(spy_->listings().empty());
    } else if (!tc.level1) {
      EXPECT_EQ(spy_->listings().count(0), 0u);
    } else {
      EXPECT_EQ(Digests(15, 24), before);
    }
  }
  ExpectNoLeftovers();
}

// Full validation proves each level-1 file against the level-0 files it
// merged, so level-0 retention in full mode deletes them in whole units of
// a level-1 file's range: run after run on the schedule, each proof finds
// its sources whole (a unit cut in two before made every later run fail,
// "retention prefix geometry unavailable").
TEST_F(RetentionTest, FullModeDeletesLevel0InWholeUnits) {
  std::vector<FileSpec> files;
  for (TXID t = 1; t <= 12; ++t) files.push_back(L(0, t, t));
  for (TXID t : {1, 5, 9}) files.push_back(L(1, t, t + 3));
  Write(files);
  const std::map<TXID, std::string> before = Digests(4, 12);
  SetMode(true);
  struct Run {
    TXID oldUpTo;  // level-0 files up to this are older than the cutoff
    std::vector<std::string> left;
  } runs[] = {
      {6, Range(0, 5, 12)},   // 5 and 6 of 5-8 are old, 7 and 8 not: the unit stays
      {12, Range(0, 9, 12)},  // 12, the level's last, stays, and with it 9-12
  };
  Compactor c = MakeCompactor(true);
  for (const Run& r : runs) {
    SCOPED_TRACE(r.oldUpTo);
    for (TXID t = 1; t <= 12; ++t) {
      if (t <= r.oldUpTo && base::Stat(PathOf(0, t, t)).ok()) SetAge(0, t, t, 1h);
    }
    ASSERT_OK(c.EnforceL0Retention(Context::Background(), 5min));
    EXPECT_EQ(LevelNames(*local_, 0), r.left);
    for (TXID t : {4, 8, 12}) EXPECT_EQ(Recovered(*local_, t), before.at(t)) << "TXID " << t;
  }
  ExpectNoLeftovers();
}

// The hourly retention of levels 1 to 8 in full mode, on the schedule: each
// level goes in whole units of the files that stand in for it, those of the
// level above preferred to a snapshot over the same range, and the top
// level's in whole units of snapshots that end on its boundaries. After the
// first run a snapshot reaches back before the level's first file: its
// proof starts from the state of the snapshot that ends just before (before
// these units, such runs failed with "retention source gap or overlap" or
// "retention prefix geometry unavailable" and a replica kept every file).
TEST_F(RetentionTest, FullModeDeletesEveryLevelInWholeUnits) {
  SetMode(true);
  for (int level = 1; level <= 8; ++level) {
    SCOPED_TRACE(level);
    ASSERT_OK(local_->DeleteAll(Context::Background()));
    std::vector<FileSpec> files;
    for (TXID t = 1; t <= 12; ++t) files.push_back(L(level, t, t));
    if (level < 8) {
      for (TXID t : {1, 5, 9}) files.push_back(L(level + 1, t, t + 3));
      files.push_back(L(9, 1, 12));
    } else {
      for (TXID t : {4, 8, 12}) files.push_back(L(9, 1, t));
    }
    Write(files);
    const std::map<TXID, std::string> before = Digests(4, 12);
    struct Run {
      TXID oldUpTo;  // the level's files up to this are older than the cutoff
      std::vector<std::string> left;
    } runs[] = {
        {6, Range(level, 5, 12)},   // 5 and 6 of 5-8 are old, 7 and 8 not: that unit stays
        {12, Range(level, 9, 12)},  // 12, the level's last, stays, and with it 9-12
    };
    Compactor c = MakeCompactor(true);
    for (const Run& r : runs) {
      SCOPED_TRACE(r.oldUpTo);
      for (TXID t = 1; t <= r.oldUpTo; ++t) {
        if (base::Stat(PathOf(level, t, t)).ok()) SetAge(level, t, t, 2h);
      }
      const auto cutoff = std::chrono::system_clock::now() - 1h;
      ASSERT_OK(c.EnforceRetentionByTXID(Context::Background(), level, 13, cutoff));
      EXPECT_EQ(LevelNames(*local_, level), r.left);
      for (TXID t : {4, 8, 12}) EXPECT_EQ(Recovered(*local_, t), before.at(t)) << "TXID " << t;
    }
    EXPECT_FALSE(Logged("level=ERROR")) << level;
  }
  ExpectNoLeftovers();
}

// The snapshots retention removes are proved first and deleted after the
// levels: a process that dies in between leaves them over a history that is
// gone. In either mode the next run must still go through (in full mode it
// failed, "cannot independently recover snapshot retention boundary", until
// the next snapshot aged past the cutoff), delete them, and keep every
// state from the base snapshot on.
TEST_F(RetentionTest, KilledBetweenSnapshotPlanAndFinish) {
  for (bool full : {false, true}) {
    SCOPED_TRACE(full);
    SetMode(full);
    ASSERT_OK(local_->DeleteAll(Context::Background()));
    std::vector<FileSpec> files;
    for (TXID t : {1, 5, 9}) files.push_back(L(1, t, t + 3));
    for (TXID t : {4, 8, 12}) files.push_back(L(9, 1, t));
    Write(files);
    for (TXID t : {1, 5, 9}) SetAge(1, t, t + 3, 50h);
    SetAge(9, 1, 4, 49h);
    SetAge(9, 1, 8, 48h);
    const std::map<TXID, std::string> before = Digests(8, 12);
    const auto cutoff = std::chrono::system_clock::now() - 24h;
    Compactor c = MakeCompactor(true);
    {
      auto plan = c.PlanSnapshotRetention(Context::Background(), 24h);
      ASSERT_OK(plan.error());
      ASSERT_EQ(plan->minSnapshotTXID, 8u);
      ASSERT_OK(c.EnforceRetentionByTXID(Context::Background(), 1, plan->minSnapshotTXID + (full ? 1 : 0), cutoff));
      // killed here: the finish never runs
    }
    EXPECT_EQ(LevelNames(*local_, 9), (std::vector<std::string>{Name(9, 1, 4), Name(9, 1, 8), Name(9, 1, 12)}));
    auto kept = c.EnforceSnapshotRetention(Context::Background(), 24h);
    ASSERT_OK(kept.error());
    EXPECT_EQ(*kept, 8u);
    EXPECT_EQ(LevelNames(*local_, 9), (std::vector<std::string>{Name(9, 1, 8), Name(9, 1, 12)}));
    for (TXID t = 8; t <= 12; ++t) EXPECT_EQ(Recovered(*local_, t), before.at(t)) << "TXID " << t;
  }
  ExpectNoLeftovers();
}

// ============================================================================
// Dry runs and the observer
// ============================================================================

// A dry run validates and reports exactly what the real run then deletes,
// and deletes nothing itself, neither remotely nor locally; a dry run whose
// validation fails reports nothing.
TEST_F(RetentionTest, DryRunReportsWhatTheRealRunDeletes) {
  using Run = std::function<Error(Compactor&)>;
  struct Case {
    std::string name;
    Run run;
    std::vector<std::string> deleted;
    bool damaged = false;  // the level-1 replacement has a flipped byte
  } cases[] = {
      {"below a TXID", [](Compactor& c) { return c.EnforceRetentionByTXID(Context::Background(), 0, 11); },
       Range(0, 1, 10)},
      {"level 0 by age", [](Compactor& c) { return c.EnforceL0Retention(Context::Background(), 5min); },
       Range(0, 1, 10)},
      {"snapshots by age",
       [](Compactor& c) { return c.EnforceSnapshotRetention(Context::Background(), 24h).error(); },
       {Name(9, 1, 5)}},
      {"below a TXID, damaged replacement",
       [](Compactor& c) { return c.EnforceRetentionByTXID(Context::Background(), 0, 11); },
       {},
       true},
  };
  SetMode(false);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_OK(local_->DeleteAll(Context::Background()));
    std::vector<FileSpec> files;
    for (TXID t = 1; t <= 12; ++t) files.push_back(L(0, t, t));
    files.push_back(L(1, 1, 10));
    files.push_back(L(9, 1, 5));
    files.push_back(L(9, 1, 10));
    Write(files);
    for (TXID t = 1; t <= 12; ++t) SetAge(0, t, t, 1h);
    SetAge(9, 1, 5, 48h);
    SetAge(9, 1, 10, 47h);
    if (tc.damaged) {
      std::string path = PathOf(1, 1, 10);
      auto bytes = base::ReadFileString(path);
      ASSERT_TRUE(bytes);
      (*bytes)[bytes->size() / 2] ^= 0x20;
      ASSERT_OK(base::Remove(path));
      ASSERT_OK(base::WriteFileString(path, *bytes));
    }
    const std::vector<std::string> stored = AllNames(*local_);
    localDeleted_.clear();

    std::vector<std::string> reported;
    Compactor c = MakeCompactor(true);
    c.RetentionObserver = [&](int level, const pgf::FileInfoSlice& gone) {
      for (const auto& f : gone) reported.push_back(Name(level, f->MinTXID, f->MaxTXID));
    };
    c.RetentionDryRun = true;
    Error err = tc.run(c);
    EXPECT_EQ(static_cast<bool>(err), tc.damaged) << err.message();
    EXPECT_EQ(reported, tc.deleted);
    EXPECT_EQ(AllNames(*local_), stored);
    EXPECT_TRUE(localDeleted_.empty());
    if (tc.damaged) continue;

    reported.clear();
    c.RetentionDryRun = false;
    ASSERT_OK(tc.run(c));
    EXPECT_EQ(reported, tc.deleted);
    EXPECT_EQ(localDeleted_, tc.deleted);
    std::vector<std::string> left = stored;
    std::erase_if(left, [&](const std::string& n) {
      return std::find(tc.deleted.begin(), tc.deleted.end(), n) != tc.deleted.end();
    });
    EXPECT_EQ(AllNames(*local_), left);
  }
  ExpectNoLeftovers();
}

// ============================================================================
// Coverage and the source chain
// ============================================================================

pgf::FileInfoSlice Infos(int level, const std::vector<std::pair<TXID, TXID>>& ranges) {
  // Builds listing entries alone, with no files behind them, in the order given. That order
  // matters to the tie check on covering chains.
  pgf::FileInfoSlice out;
  for (auto [min, max] : ranges) {
    auto f = std::make_shared<pgf::FileInfo>();
    f->Level = level, f->MinTXID = min, f->MaxTXID = max;
    out.push_back(f);
  }
  return out;
}

// Writes the ranges in decimal with a space between them, such as "1-8 5-12". An empty slice gives
// an empty string.
std::string Names(const pgf::FileInfoSlice& a) {
  std::string out;
  for (const auto& f : a) out += (out.empty() ? "" : " ") + base::Format("%d-%d", f->MinTXID, f->MaxTXID);
  return out;
}

// At each step the chain takes the file that contains the next TXID needed and reaches furthest.
// For 1-8 and 5-12 with the range 1 to 12, the first step needs 1 and takes 1-8, the next needs 9
// and takes 5-12; overlap is allowed. With 1-4 and 6-12 nothing contains 5, so that TXID is
// reported as the gap.
TEST(CoveringRetentionFilesTest, GreedyChain) {
  struct Case {
    std::vector<std::pair<TXID, TXID>> infos;
    TXID min, max;
    std::string want;
  } cases[] = {
      {{{1, 4}, {6, 12}}, 1, 10, "error: retention replacement gap at TXID 0000000000000005"},
      {{{1, 8}, {1, 12}, {9, 12}}, 1, 12, "1-12"},
      {{{1, 8}, {5, 12}}, 1, 12, "1-8 5-12"},
      {{{3, 9}, {1, 9}}, 2, 9, "1-9"},  // only a file that contains the TXID
      {{}, 4, 4, "error: retention replacement gap at TXID 0000000000000004"},
  };
  for (const Case& tc : cases) {
    auto chain = coveringRetentionFiles(Infos(1, tc.infos), tc.min, tc.max);
    EXPECT_EQ(chain ? Names(*chain) : "error: " + chain.error().message(), tc.want);
  }
  // On a tie the earlier file wins.
  pgf::FileInfoSlice twins = Infos(1, {{1, 9}, {1, 9}});
  auto tie = coveringRetentionFiles(twins, 1, 9);
  ASSERT_TRUE(tie);
  ASSERT_EQ(tie->size(), 1u);
  // Both entries describe 1-9, so only comparing the pointers can tell which one was chosen.
  EXPECT_EQ(tie->front(), twins.front());
}

TEST_F(RetentionTest, EquivalenceNeedsOneChainOfSourcesEndingWithTheReplacement) {
  // Unlike a covering chain, sources must join exactly: after 1-5 the next has to start at 6 and
  // must not run past 10, the replacement's end. So 7-10, 4-10 and 6-12 are each refused at TXID
  // 6, while a file after one that already reached 10 is an overlap at 10.
  struct Case {
    std::pair<TXID, TXID> r;
    std::vector<std::pair<TXID, TXID>> sources;
    // Where the history begins. Sources are owed only from there on: for a replacement 1-10 with
    // `earliest` 2 and a first source 4-10, TXID 2 is reported missing, not 1.
    TXID earliest;
    std::string want;
  } cases[] = {
      {{1, 10}, {{1, 5}, {7, 10}}, 1, "retention source gap or overlap at TXID 0000000000000006"},
      {{1, 10}, {{1, 10}, {5, 10}}, 1, "retention source overlap at TXID 000000000000000a"},
      {{1, 10}, {{1, 5}, {4, 10}}, 1, "retention source gap or overlap at TXID 0000000000000006"},
      {{1, 10}, {{1, 5}}, 1, "retention source history incomplete for 0000000000000001-000000000000000a"},
      {{1, 10}, {{1, 5}, {6, 12}}, 1, "retention source gap or overlap at TXID 0000000000000006"},
      {{1, 10}, {}, 1, "retention source history missing at TXID 0000000000000001"},
      {{3, 10}, {{2, 5}, {6, 10}}, 3, "retention source history missing at TXID 0000000000000003"},
      {{1, 10}, {{4, 10}}, 2, "retention source history missing at TXID 0000000000000002"},
  };
  for (const Case& tc : cases) {
    pgf::FileInfo r;
    r.Level = 1, r.MinTXID = tc.r.first, r.MaxTXID = tc.r.second;
    // Every one fails before a file is opened.
    Error err = validateRetentionEquivalence(Context::Background(), *spy_, r, Infos(0, tc.sources), tc.earliest);
    EXPECT_EQ(err ? err.message() : "", tc.want);
  }
  // The chain is judged from the listing entries alone, so a hopeless set of sources costs no
  // reads.
  EXPECT_TRUE(spy_->opened().empty());
}

TEST(FullRetentionValidationTest, OnlyExactlyOne) {
  struct Case {
    // A null pointer means the variable is unset, which is tested apart from an empty value.
    const char* value;
    bool full;
  } cases[] = {{"1", true}, {"true", false}, {"01", false}, {"1 ", false}, {"", false}, {nullptr, false}};
  for (const Case& tc : cases) {
    if (tc.value) {
      setenv(kFullRetentionValidationEnv, tc.value, 1);
    } else {
      unsetenv(kFullRetentionValidationEnv);
    }
    // The value must be read on each call: one cached at first use would stay true for the cases
    // after "1". The message tests for null because a null string can't be streamed.
    EXPECT_EQ(fullRetentionValidationEnabled(), tc.full) << (tc.value ? tc.value : "unset");
  }
  unsetenv(kFullRetentionValidationEnv);
}

// ============================================================================
// Views, listings and digests
// ============================================================================

TEST_F(RetentionTest, ViewsShowTheirSideOfTheReplica) {
  // Only names matter to a listing.
  const std::vector<std::tuple<int, TXID, TXID>> stored = {{0, 1, 1},  {0, 2, 10}, {0, 11, 11},
                                                           {1, 1, 10}, {9, 1, 5},  {9, 1, 10}};
  for (auto [level, min, max] : stored) {
    (void)base::Mkdir(base::PathDir(PathOf(level, min, max)));
    ASSERT_OK(base::WriteFileString(PathOf(level, min, max), ""));
  }
  auto listed = [&](ReplicaClient& view) {
    std::vector<std::string> out;
    for (int level = 0; level <= 9; ++level) {
      auto it = view.PGFFiles(Context::Background(), level, 0, false);
      if (!it) return std::vector<std::string>{"error: " + it.error().message()};
      while ((*it)->Next()) out.push_back(Name(level, (*it)->Item()->MinTXID, (*it)->Item()->MaxTXID));
      (void)(*it)->Close();
    }
    return out;
  };
  struct Case {
    std::string name;
    std::function<std::unique_ptr<ReplicaClient>()> view;
    std::vector<std::string> want;
  } cases[] = {
      {"the snapshot alone",
       [&] { return std::make_unique<snapshotRetentionView>(*spy_, 10, true); },
       {Name(9, 1, 10)}},
      {"all but the snapshot",
       [&] { return std::make_unique<snapshotRetentionView>(*spy_, 10, false); },
       {Name(0, 1, 1), Name(0, 2, 10), Name(0, 11, 11), Name(1, 1, 10), Name(9, 1, 5)}},
      {"replay of chosen files only",
       [&] {
         return std::make_unique<retentionReplayView>(*spy_, 0, Infos(0, {{2, 10}}));
       },
       {Name(0, 2, 10)}},
      {"replay on a prefix",
       [&] {
         return std::make_unique<retentionReplayView>(*spy_, 5, Infos(1, {{1, 10}}));
       },
       {Name(0, 1, 1), Name(1, 1, 10), Name(9, 1, 5)}},
  };
  for (const Case& tc : cases) {
    spy_->Reset();
    std::unique_ptr<ReplicaClient> view = tc.view();
    EXPECT_EQ(listed(*view), tc.want) << tc.name;
    EXPECT_EQ(view->Type(), "file");
  }
  // The snapshot side never asks the replica about levels 0 to 8.
  spy_->Reset();
  snapshotRetentionView alone(*spy_, 10, true);
  (void)listed(alone);
  EXPECT_EQ(spy_->listings(), (std::map<int, int>{{9, 1}}));
}

// An iterator without items whose two errors are chosen by the test. It reports `Close` through a
// reference to the caller's flag, so the flag must outlive it.
class FakeIterator final : public pgf::FileIterator {
 public:
  FakeIterator(Error iterErr, Error closeErr, bool& closed) : iterErr_(iterErr), closeErr_(closeErr), closed_(closed) {}
  Error Close() override {
    closed_ = true;
    return closeErr_;
  }
  Error Err() override { return iterErr_; }
  pgf::FileInfoPtr Item() override { return nullptr; }
  bool Next() override { return false; }

 private:
  Error iterErr_, closeErr_;
  bool& closed_;
};

TEST(CloseRetentionListingTest, IterationErrorComesFirst) {
  const Error iter = Error::New("listing broke"), close = Error::New("close broke");
  struct Case {
    Error iterErr, closeErr;
    std::string want;
  } cases[] = {{iter, close, "listing broke"},
               {Error(), close, "close broke"},
               {iter, Error(), "listing broke"},
               {Error(), Error(), ""}};
  for (const Case& tc : cases) {
    bool closed = false;
    FakeIterator it(tc.iterErr, tc.closeErr, closed);
    Error err = closeRetentionListing(it);
    EXPECT_EQ(err ? err.message() : "", tc.want);
    EXPECT_TRUE(closed);
  }
}

TEST_F(RetentionTest, DigestsIgnoreWhatFreeLeavesHold) {
  // A state whose free list has leaves, and one without.
  TXID t = 0, plain = 0;
  // Finds the first state of each kind. The search starts at 2, so 0 is free to mean that none was
  // found.
  for (TXID i = 2; i <= History().latest(); ++i) {
    const bool hasLeaves = !testkit::FreeLeafPages(History().At(i), kPageSize).empty();
    if (hasLeaves && t == 0) t = i;
    if (!hasLeaves && plain == 0) plain = i;
  }
  ASSERT_NE(t, 0u) << "the history has no free-list leaf";
  ASSERT_NE(plain, 0u);
  Write({L(9, 1, plain)});

  // The same database twice: once with stale bytes in its free leaves, once
  // with zeroes there.
  const std::set<uint32_t> leaves = testkit::FreeLeafPages(History().At(t), kPageSize);
  // Writes state t as a full snapshot, with each free-list leaf page replaced by `fill` and the
  // other pages taken from the history. Both replicas thus get the same live content and differ
  // only in pages the database doesn't use.
  auto snapshot = [&](ReplicaClient& client, uint8_t fill) {
    const Image& img = History().At(t);
    pgf::Header h;
    h.Version = pgf::Version;
    h.Flags = pgf::HeaderFlagNoChecksum;
    h.PageSize = kPageSize;
    h.Commit = static_cast<uint32_t>(img.size() / kPageSize);
    h.MinTXID = 1;
    h.MaxTXID = t;
    const std::vector<uint8_t> filler(kPageSize, fill);
    std::map<uint32_t, const uint8_t*> pages;
    for (uint32_t p = 1; p <= h.Commit; ++p) {
      if (p != pgf::LockPgno(kPageSize)) pages[p] = leaves.count(p) ? filler.data() : img.data() + (p - 1) * kPageSize;
    }
    auto bytes = testkit::EncodePGF(h, pages, 0);
    ASSERT_TRUE(bytes) << bytes.error().message();
    base::BytesReader rd(base::ConstBytes(bytes->data(), bytes->size()));
    ASSERT_TRUE(client.WritePGFFile(Context::Background(), 9, 1, t, rd));
  };
  snapshot(*local_, 0xAB);
  // Both snapshots have the same level and TXIDs, hence the same name, so the second needs a
  // replica directory of its own.
  auto zeroed = file::NewReplicaClient(dir_ + "/zeroed");
  snapshot(*zeroed, 0);

  // `local_` also holds the snapshot for `plain`, so the view narrows it to the one at t. The
  // zeroed replica has a single file and needs no view.
  snapshotRetentionView stale(*local_, t, true);
  auto staleDigest = recoveredRetentionHash(Context::Background(), stale, t);
  auto zeroDigest = recoveredRetentionHash(Context::Background(), *zeroed, t);
  ASSERT_TRUE(staleDigest) << staleDigest.error().message();
  ASSERT_TRUE(zeroDigest) << zeroDigest.error().message();
  EXPECT_EQ(*staleDigest, *zeroDigest);
  // The databases themselves differ, and the digest is the zeroed one's.
  EXPECT_NE(Recovered(stale, t), Recovered(*zeroed, t));
  // Pins down which form is hashed: free leaves count as zeroes. Equality of the two digests alone
  // would also hold if those pages were simply skipped.
  EXPECT_EQ(*zeroDigest, Recovered(*zeroed, t));

  // Without leaves the digest is the recovered database's own.
  snapshotRetentionView clean(*local_, plain, true);
  auto plainDigest = recoveredRetentionHash(Context::Background(), clean, plain);
  ASSERT_TRUE(plainDigest) << plainDigest.error().message();
  EXPECT_EQ(*plainDigest, testkit::SHA256Of(History().At(plain)));

  // A failed recovery leaves no directory behind.
  auto missing = recoveredRetentionHash(Context::Background(), *local_, 999);
  ASSERT_FALSE(missing);
  // `rfind` with position 0 matches only at the start, so this is a prefix test; the cause that
  // follows the colon is left open.
  EXPECT_EQ(missing.error().message().rfind("cannot recover retention prefix at TXID 00000000000003e7: ", 0), 0u)
      << missing.error().message();
  ExpectNoLeftovers();
}

TEST_F(RetentionTest, AnOpenRetentionDatabaseOwnsItsDirectory) {
  Write({L(9, 1, 3)});
  auto db = openRetentionDatabase(Context::Background(), *local_, 3);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(base::PathBase((*db)->dir).rfind("tarnwell-retention-prefix-", 0), 0u);
  EXPECT_EQ(base::PathDir((*db)->dir), stage_);
  EXPECT_TRUE(base::Stat((*db)->dir + "/prefix.sqlite"));
  EXPECT_EQ((*db)->sha256, testkit::SHA256Of(History().At(3)));
  EXPECT_OK((*db)->Close());
  ExpectNoLeftovers();
}

}  // namespace
}  // namespace tarnwell::maintest
