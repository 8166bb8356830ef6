#include "tarnwell/maintenance/maintenance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/assert_ok.h"
#include "base/file.h"
#include "base/log.h"
#include "internal/file_lock.h"
#include "tarnwell/maintenance/retention_view.h"
#include "tarnwell/maintenance/snapshot.h"
#include "tarnwell/maintenance_testutil.h"

namespace tarnwell::maintest {
namespace {

using namespace std::chrono_literals;

// ============================================================================
// The schedule's flags
// ============================================================================

TEST(MaintenanceSchedule, ParsesCompactionLists) {
  struct Case {
    std::string in;
    std::vector<CompactionInterval> want;
    std::string err;  // a part of the error's text; empty: success
  };
  const std::vector<Case> cases = {
      {"1=30s,2=5m,3=1h", {{1, 30s}, {2, 5min}, {3, 1h}}, ""},
      {"1=1s", {{1, 1s}}, ""},
      {"", {}, ""},
      {"off", {}, ""},
      {"1=1s,2=1s,3=1s,4=1s,5=1s,6=1s,7=1s,8=1s",
       {{1, 1s}, {2, 1s}, {3, 1s}, {4, 1s}, {5, 1s}, {6, 1s}, {7, 1s}, {8, 1s}},
       ""},
      {"2=5m", {}, "compaction level 2 out of order"},
      {"1=30s,3=1h", {}, "compaction level 3 out of order"},
      {"2=5m,1=30s", {}, "compaction level 2 out of order"},
      {"1=30s,1=1m", {}, "compaction level 1 out of order"},
      {"1=1s,2=1s,3=1s,4=1s,5=1s,6=1s,7=1s,8=1s,9=1s", {}, "invalid compaction level \"9\": want a level from 1 to 8"},
      {"0=1s", {}, "invalid compaction level \"0\""},
      {"x=1s", {}, "invalid compaction level \"x\""},
      {"1=", {}, "invalid compaction interval \"\" for level 1"},
      {"1=soon", {}, "invalid compaction interval \"soon\""},
      {"1=0s", {}, "compaction interval for level 1 must be positive"},
      {"1=-5s", {}, "must be positive"},
      {"1=30s,", {}, "invalid compaction item \"\""},
      {"1:30s", {}, "invalid compaction item \"1:30s\": want LEVEL=INTERVAL"},
  };
  for (const Case& c : cases) {
    auto got = ParseCompactionSchedule(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_NE(got.error().message().find(c.err), std::string::npos) << c.in << ": " << got.error().message();
    }
  }

  struct DurationCase {
    std::string in;
    nanoseconds want;
    bool ok;
  };
  for (const DurationCase& c : std::vector<DurationCase>{{"24h", 24h, true},
                                                         {"0", 0s, true},
                                                         {"off", 0s, true},
                                                         {"0s", 0s, true},
                                                         {"1.5s", 1500ms, true},
                                                         {"-1h", 0s, false},
                                                         {"", 0s, false},
                                                         {"never", 0s, false},
                                                         {"24", 0s, false}}) {
    auto got = ParseScheduleDuration(c.in);
    ASSERT_EQ(got.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// Which steps a schedule makes, in the order they run when due together.
TEST(MaintenanceSchedule, StepsOfASchedule) {
  auto names = [](const MaintenanceSchedule& s) {
    std::vector<std::string> out;
    for (const MaintenanceStep& step : ReplicaMaintenanceSteps(nullptr, s, base::Logger())) out.push_back(step.name);
    return out;
  };
  MaintenanceSchedule s;
  s.compaction = *ParseCompactionSchedule(DefaultCompactionSchedule);
  EXPECT_EQ(names(s), (std::vector<std::string>{"compact level 1", "compact level 2", "compact level 3", "snapshot",
                                                "retention", "l0 retention"}));
  // A day's snapshots are looked for hourly, a short interval's four times
  // an interval.
  EXPECT_EQ(s.snapshotCheckInterval(), nanoseconds(1h));
  s.snapshotInterval = 10s;
  EXPECT_EQ(s.snapshotCheckInterval(), nanoseconds(2500ms));

  s.snapshotInterval = 0s;
  s.retention = 0s;
  EXPECT_EQ(names(s),
            (std::vector<std::string>{"compact level 1", "compact level 2", "compact level 3", "l0 retention"}));
  // Without level 1, level-0 files have nothing that could stand in for them.
  s.compaction.clear();
  EXPECT_EQ(names(s), std::vector<std::string>{});
}

// ============================================================================
// The loop
// ============================================================================

// Counts a step's runs and lets the test wait for a count.
class Runs {
 public:
  void Add() {
    std::lock_guard lk(mu_);
    ++n_;
    cv_.notify_all();
  }
  int Get() {
    std::lock_guard lk(mu_);
    return n_;
  }
  bool WaitAtLeast(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

std::vector<std::string> LinesWith(const base::MemorySink& sink, const std::string& part) {
  std::vector<std::string> out;
  for (const std::string& l : sink.lines()) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

// A step that keeps failing backs off, doubling up to the cap, while the
// other steps go on at their own pace; a step that fails and then succeeds
// says so and returns to its interval.
TEST(MaintenanceLoop, FailuresBackOffWithoutStoppingTheOthers) {
  auto sink = std::make_shared<base::MemorySink>();
  Runs failing, flaky, steady;
  std::vector<MaintenanceStep> steps = {
      {"failing", 1ms, 0s,
       [&](const Context&) {
         failing.Add();
         return Error::New("store unavailable");
       }},
      {"flaky", 1ms, 0s,
       [&](const Context&) {
         flaky.Add();
         return flaky.Get() <= 3 ? Error::New("not yet") : Error();
       }},
      {"steady", 1ms, 0s,
       [&](const Context&) {
         steady.Add();
         return Error();
       }},
  };
  Maintenance m(base::Logger(sink, base::Level::kDebug), steps);
  m.BackoffBase = 1ms;
  m.BackoffMax = 8ms;
  m.Start(Context::Background());
  ASSERT_TRUE(failing.WaitAtLeast(7));
  ASSERT_TRUE(flaky.WaitAtLeast(10));
  ASSERT_TRUE(steady.WaitAtLeast(50));
  m.Stop();

  std::vector<std::string> fails = LinesWith(*sink, "step=failing");
  ASSERT_GE(fails.size(), 7u);
  const char* backoffs[] = {"backoff=1ms", "backoff=2ms", "backoff=4ms", "backoff=8ms", "backoff=8ms", "backoff=8ms"};
  for (size_t i = 0; i < std::size(backoffs); ++i) {
    EXPECT_NE(fails[i].find("msg=\"maintenance step failed\""), std::string::npos) << fails[i];
    EXPECT_NE(fails[i].find("error=\"store unavailable\""), std::string::npos) << fails[i];
    EXPECT_NE(fails[i].find("consecutive_errors=" + std::to_string(i + 1) + " "), std::string::npos) << fails[i];
    EXPECT_NE(fails[i].find(backoffs[i]), std::string::npos) << fails[i];
  }
  EXPECT_EQ(LinesWith(*sink, "msg=\"maintenance step failed\" step=flaky").size(), 3u);
  std::vector<std::string> recovered = LinesWith(*sink, "msg=\"maintenance recovered\" step=flaky");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_NE(recovered[0].find("previous_errors=3"), std::string::npos) << recovered[0];
  EXPECT_TRUE(LinesWith(*sink, "msg=\"maintenance step failed\" step=steady").empty());
}

// Steps due at the same moment run in the order given; a step whose time
// has not come waits for it.
TEST(MaintenanceLoop, StepsDueTogetherRunInOrder) {
  std::mutex mu;
  std::vector<std::string> order;
  Runs runs;
  auto step = [&](std::string name, nanoseconds firstDelay) {
    return MaintenanceStep{name, 1h, firstDelay, [&, name](const Context&) {
                             {
                               std::lock_guard lk(mu);
                               order.push_back(name);
                             }
                             runs.Add();
                             return Error();
                           }};
  };
  Maintenance m(base::Logger(std::make_shared<base::MemorySink>()),
                {step("compact level 1", 0s), step("later", 1h), step("compact level 2", 0s), step("snapshot", 0s)});
  m.Start(Context::Background());
  ASSERT_TRUE(runs.WaitAtLeast(3));
  m.Stop();
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"compact level 1", "compact level 2", "snapshot"}));
}

// Stop cancels the step in progress through its context and joins the
// thread: the step has returned by the time Stop does, and its cancellation
// is not reported as a failure.
TEST(MaintenanceLoop, StopCancelsARunningStep) {
  auto sink = std::make_shared<base::MemorySink>();
  Runs started;
  std::atomic<bool> returned{false};
  Maintenance m(base::Logger(sink), {{"blocked", 1ms, 0s, [&](const Context& ctx) {
                                        started.Add();
                                        ctx.Wait();
                                        returned = true;
                                        return ctx.Err();
                                      }}});
  m.Start(Context::Background());
  ASSERT_TRUE(started.WaitAtLeast(1));
  m.Stop();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(LinesWith(*sink, "failed").empty());
  m.Stop();  // a second Stop is harmless
}

// ============================================================================
// Snapshots
// ============================================================================

pgf::FileInfoSlice Files(std::initializer_list<std::tuple<int, TXID, TXID>> specs) {
  pgf::FileInfoSlice out;
  for (auto [level, min, max] : specs) out.push_back(std::make_shared<pgf::FileInfo>(pgf::FileInfo{level, min, max}));
  return out;
}

std::vector<std::string> Names(const pgf::FileInfoSlice& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(Name(f->Level, f->MinTXID, f->MaxTXID));
  return out;
}

TEST(SnapshotSources, ChainFromTheNewestSnapshot) {
  // No snapshot: from TXID 1, the file reaching furthest at each step, the
  // higher level on a tie.
  EXPECT_EQ(Names(snapshotSources({}, Files({{1, 1, 4}, {2, 1, 8}, {1, 5, 8}, {1, 9, 12}, {2, 9, 12}, {1, 13, 14}}))),
            (std::vector<std::string>{"2:1-8", "2:9-12", "1:13-14"}));
  // The newest snapshot starts the chain; a file overlapping its end
  // continues it (it holds every page changed after the snapshot).
  EXPECT_EQ(
      Names(snapshotSources(Files({{9, 1, 6}, {9, 1, 10}}), Files({{1, 1, 8}, {1, 9, 12}, {1, 13, 14}, {0, 15, 15}}))),
      (std::vector<std::string>{"9:1-10", "1:9-12", "1:13-14", "0:15-15"}));
  // A gap ends the chain.
  EXPECT_EQ(Names(snapshotSources({}, Files({{1, 1, 4}, {1, 6, 8}}))), std::vector<std::string>{"1:1-4"});
  // Nothing after the newest snapshot, or nothing from TXID 1: no sources.
  EXPECT_TRUE(snapshotSources(Files({{9, 1, 10}}), Files({{1, 1, 10}, {1, 12, 14}})).empty());
  EXPECT_TRUE(snapshotSources({}, Files({{1, 2, 4}})).empty());
  // At most maxInputs files, the snapshot counted.
  EXPECT_EQ(Names(snapshotSources(Files({{9, 1, 2}}), Files({{0, 3, 3}, {0, 4, 4}, {0, 5, 5}}), 3)),
            (std::vector<std::string>{"9:1-2", "0:3-3", "0:4-4"}));
}

// A snapshot made from level files recovers alone to the state the replica
// recovered to at its TXID; the next one continues from it. A damaged input
// stops a snapshot before anything is written, and leaves nothing behind.
TEST_F(MaintenanceTest, BuildSnapshotFromTheReplica) {
  const MaintenanceHistory& h = History();
  const TXID a = h.vacuumed + 3, b = h.incremental + 2, last = h.latest();
  Write({L(1, 1, 40), L(1, 41, a), L(2, 1, a), L(1, a + 1, b), L(0, b + 1, b + 1)});

  auto snap = BuildSnapshot(Context::Background(), *local_, 1);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(Name((*snap)->Level, (*snap)->MinTXID, (*snap)->MaxTXID), Name(9, 1, b));
  snapshotRetentionView alone(*local_, b, /*onlySnapshot=*/true);
  EXPECT_EQ(Recovered(alone, b), testkit::SHA256Of(h.At(b)));
  EXPECT_EQ(Recovered(*local_, b), testkit::SHA256Of(h.At(b)));
  auto again = BuildSnapshot(Context::Background(), *local_, 1);
  EXPECT_TRUE(!again && base::Is(again.error(), ErrNoCompaction));

  // Level 0 only when asked: a replica that is never compacted.
  Write({L(1, b + 1, last - 1)});
  auto next = BuildSnapshot(Context::Background(), *local_, 0);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ((*next)->MaxTXID, last - 1);
  snapshotRetentionView nextAlone(*local_, last - 1, true);
  EXPECT_EQ(Recovered(nextAlone, last - 1), testkit::SHA256Of(h.At(last - 1)));

  // A bit flipped in a page of the file that would follow.
  Write({L(1, last, last)});
  auto bytes = base::ReadFileString(PathOf(1, last, last));
  ASSERT_TRUE(bytes);
  ASSERT_GT(bytes->size(), 300u);
  (*bytes)[200] ^= 0x40;
  ASSERT_OK(base::WriteFileString(PathOf(1, last, last), *bytes));
  auto damaged = BuildSnapshot(Context::Background(), *local_, 1);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(LevelNames(*local_, 9), (std::vector<std::string>{Name(9, 1, b), Name(9, 1, last - 1)}));
  ExpectNoLeftovers();
}

// The retention step keeps the window: files younger than the retention
// stay whatever snapshot lies above them, the newest snapshot older than
// the cutoff stays as the base of the window's first restore points, and a
// file the next level has not compacted yet stays (its deletion would leave
// that level a gap). Every TXID from the oldest snapshot kept on recovers
// as before.
TEST_F(MaintenanceTest, RetentionStepKeepsTheWindow) {
  struct Case {
    std::string name;
    std::string compaction;
    std::vector<TXID> snapshots;  // level 9: 1-t
    TXID youngFrom;               // files whose last TXID is at least this are an hour old, the rest 30 hours
    std::vector<std::string> left;
    TXID keptFrom;  // the window's base snapshot
  } cases[] = {
      {"a young snapshot prunes nothing young",
       "1=30s,2=5m,3=1h",
       {8, 16},
       13,
       {Name(0, 8, 8), "...", Name(1, 5, 8), Name(1, 9, 12), Name(1, 13, 16), Name(1, 17, 20), Name(2, 1, 8),
        Name(2, 9, 16), Name(9, 1, 8), Name(9, 1, 16)},
       8},
      {"old snapshots go but the window's base",
       "1=30s,2=5m,3=1h",
       {8, 16},
       17,
       {Name(0, 16, 16), "...", Name(1, 13, 16), Name(1, 17, 20), Name(2, 1, 8), Name(2, 9, 16), Name(9, 1, 16)},
       16},
      {"the top level is pruned too",
       "1=30s,2=5m",
       {8, 16},
       17,
       {Name(0, 16, 16), "...", Name(1, 13, 16), Name(1, 17, 20), Name(2, 9, 16), Name(9, 1, 16)},
       16},
      // The window's first restore points start from TXID 1: its files stay.
      {"no snapshot older than the window: nothing goes",
       "1=30s,2=5m,3=1h",
       {16},
       13,
       {Name(0, 1, 1), "...", Name(1, 1, 4), Name(1, 5, 8), Name(1, 9, 12), Name(1, 13, 16), Name(1, 17, 20),
        Name(2, 1, 8), Name(2, 9, 16), Name(9, 1, 16)},
       1},
      {"files still to be compacted stay",
       "1=30s,2=5m,3=1h",
       {8, 22},
       23,
       {Name(0, 21, 21), "...", Name(1, 17, 20), Name(2, 1, 8), Name(2, 9, 16), Name(9, 1, 22)},
       22},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_OK(local_->DeleteAll(Context::Background()));
    std::vector<FileSpec> files;
    for (TXID t = 1; t <= 24; ++t) files.push_back(L(0, t, t));
    for (TXID t = 1; t <= 17; t += 4) files.push_back(L(1, t, t + 3));
    files.push_back(L(2, 1, 8));
    files.push_back(L(2, 9, 16));
    for (TXID t : tc.snapshots) files.push_back(L(9, 1, t));
    Write(files);
    for (const FileSpec& f : files) SetAge(f.level, f.minTXID, f.maxTXID, f.maxTXID >= tc.youngFrom ? 1h : 30h);
    std::map<TXID, std::string> before;
    for (TXID t = tc.keptFrom; t <= 24; ++t) before[t] = Recovered(*local_, t);

    MaintenanceSchedule s;
    s.compaction = *ParseCompactionSchedule(tc.compaction);
    s.retention = 24h;
    auto sink = std::make_shared<base::MemorySink>();
    std::vector<MaintenanceStep> steps = ReplicaMaintenanceSteps(local_, s, base::Logger(sink, base::Level::kDebug));
    auto step =
        std::find_if(steps.begin(), steps.end(), [](const MaintenanceStep& m) { return m.name == "retention"; });
    ASSERT_NE(step, steps.end());
    ASSERT_OK(step->run(Context::Background()));

    // Level 0 in short: its first file, then the rest up to 24.
    std::vector<std::string> left = AllNames(*local_);
    std::vector<std::string> l0 = LevelNames(*local_, 0);
    ASSERT_FALSE(l0.empty());
    left.erase(left.begin() + 1, left.begin() + static_cast<long>(l0.size()));
    left.insert(left.begin() + 1, "...");
    EXPECT_EQ(left, tc.left);
    EXPECT_EQ(l0.back(), Name(0, 24, 24));

    // Every TXID from the window's base on recovers as before.
    Compactor c(local_, base::Logger());
    for (TXID t = tc.keptFrom; t <= 24; ++t) EXPECT_EQ(Recovered(*local_, t), before[t]) << "TXID " << t;
    // The next compactions find no gap.
    for (const CompactionInterval& ci : s.compaction) {
      auto made = c.Compact(Context::Background(), ci.level);
      EXPECT_TRUE(made || base::Is(made.error(), ErrNoCompaction)) << made.error().message();
      EXPECT_OK(c.VerifyLevelConsistency(Context::Background(), ci.level)) << "level " << ci.level;
    }
  }
  ExpectNoLeftovers();
}

// The database copy SQLite checks has a name; one left by a killed process
// goes with the next snapshot's check, unless a process still holds it, it
// was written a moment ago, or it is not one of ours.
TEST_F(MaintenanceTest, SnapshotCheckRemovesCopiesAKilledProcessLeft) {
  const MaintenanceHistory& h = History();
  const TXID a = h.vacuumed + 3;
  Write({L(1, 1, a)});
  const auto old = std::chrono::system_clock::now() - 2h;
  auto make = [&](const std::string& name, bool aged) {
    const std::string path = stage_ + "/" + name;
    EXPECT_OK(base::WriteFileString(path, "left"));
    if (aged) {
      EXPECT_OK(base::Chtimes(path, old, old));
    }
    return path;
  };
  const std::string abandoned = make("tarnwell-retention-123.sqlite", true);
  const std::string held = make("tarnwell-retention-456.sqlite", true);
  const std::string fresh = make("tarnwell-retention-789.sqlite", false);
  const std::string foreign = make("tarnwell-retention-1.sqlite.bak", true);
  auto holder = base::File::OpenRead(held);
  ASSERT_TRUE(holder);
  ASSERT_OK(internal::TryLockAdvisory(*holder));

  auto snap = BuildSnapshot(Context::Background(), *local_, 1);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_FALSE(base::Stat(abandoned).ok());
  for (const std::string& kept : {held, fresh, foreign}) EXPECT_TRUE(base::Stat(kept).ok()) << kept;
  holder = base::File();
  for (const std::string& p : {held, fresh, foreign}) ASSERT_OK(base::Remove(p));
  ExpectNoLeftovers();
}

// The schedule's retention says "retention enforced" at info level only
// when it deleted something: a run every check interval that found nothing
// to delete is detail, at debug level.
TEST_F(MaintenanceTest, RetentionThatDeletesNothingSaysSoAtDebugLevel) {
  const MaintenanceHistory& h = History();
  const TXID a = h.vacuumed + 3, b = h.incremental + 2;
  Write({L(9, 1, a)});
  auto sink = std::make_shared<base::MemorySink>();
  MaintenanceSchedule s;
  s.snapshotInterval = 0s;
  s.retention = 1h;
  std::vector<MaintenanceStep> steps = ReplicaMaintenanceSteps(local_, s, base::Logger(sink, base::Level::kDebug));
  ASSERT_EQ(steps.size(), 1u);
  ASSERT_EQ(steps[0].name, "retention");

  ASSERT_OK(steps[0].run(Context::Background()));
  EXPECT_EQ(LinesWith(*sink, "level=INFO msg=\"retention enforced\"").size(), 0u);
  EXPECT_EQ(LinesWith(*sink, "level=DEBUG msg=\"retention enforced\"").size(), 1u);

  // A newer snapshot covers the first one, and both have aged out: the
  // newer one is the base of the window, the first goes.
  Write({L(1, a + 1, b), L(9, 1, b)});
  SetAge(9, 1, a, 2h);
  SetAge(9, 1, b, 90min);
  ASSERT_OK(steps[0].run(Context::Background()));
  EXPECT_EQ(LevelNames(*local_, 9), std::vector<std::string>{Name(9, 1, b)});
  std::vector<std::string> info = LinesWith(*sink, "level=INFO msg=\"retention enforced\"");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].find("deleted_count=1"), std::string::npos) << info[0];
  ExpectNoLeftovers();
}

}  // namespace
}  // namespace tarnwell::maintest
