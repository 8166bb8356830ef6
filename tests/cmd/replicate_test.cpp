// tarnwell replicate end to end, with real processes: writer processes commit
// thousands of transactions (with their own checkpoints and a VACUUM) while
// the command replicates into a directory or the Cloud Storage test server;
// the command is interrupted, killed with SIGKILL and restarted, its local
// state is taken away, its replica fails for a while. Whatever happened, the
// replica's TXIDs form one gap-free history, the recovery command gives the
// writers' final content at the latest TXID and, at earlier TXIDs, states the
// writers passed through in order, and no temporary file is left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/assert_ok.h"
#include "base/file.h"
#include "cmd/backend.h"
#include "cmd/cmd_testutil.h"
#include "cmd/replication_rig.h"
#include "gs/replica_client.h"
#include "objstore/rfc3339.h"
#include "pgf/pgf.h"
#include "testkit/gcs_server.h"

namespace cmdtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class ReplicateTest : public ::testing::Test, public ReplicationRig {
 protected:
  // The level-0 TXIDs in the replica, in order.
  std::vector<pgf::TXID> ReplicaTXIDs(std::vector<std::string>* strays = nullptr) {
    std::vector<std::string> names;
    if (server_) {
      for (const std::string& n : server_->ObjectNames(kBucket)) {
        const std::string prefix = "db/pgf/0/";
        if (n.rfind(prefix, 0) == 0) {
          names.push_back(n.substr(prefix.size()));
        } else if (strays) {
          strays->push_back(n);
        }
      }
    } else {
      names = Entries(replica_ + "/pgf/0");
      if (strays) {
        for (const std::string& l : Entries(replica_ + "/pgf")) {
          if (l != "0") strays->push_back("pgf/" + l);
        }
      }
    }
    std::vector<pgf::TXID> out;
    for (const std::string& n : names) {
      auto r = pgf::ParseFilename(n);
      if (!r || r->MinTXID != r->MaxTXID) {
        if (strays) strays->push_back(n);
        continue;
      }
      out.push_back(r->MaxTXID);
    }
    return out;
  }

  // The TXID ranges of one level of a directory replica, in order.
  std::vector<pgf::TXIDRange> LevelFiles(int level) {
    std::vector<pgf::TXIDRange> out;
    for (const std::string& n : Entries(replica_ + "/pgf/" + std::to_string(level))) {
      if (auto r = pgf::ParseFilename(n)) out.push_back(*r);
    }
    return out;
  }
  size_t ReplicaFileCount() {
    size_t n = 0;
    for (int level = 0; level <= 9; ++level) n += LevelFiles(level).size();
    return n;
  }

  // The checks every run ends with. `killed`: runs were killed with
  // SIGKILL, which leaves the temporary files of an upload in flight (the
  // replica client's and the staged copy): only those may remain.
  void ExpectReplicaSound(bool killed = false) {
    std::vector<std::string> strays;
    std::vector<pgf::TXID> txids = ReplicaTXIDs(&strays);
    if (killed) {
      std::erase_if(strays, [](const std::string& n) {
        return n.ends_with(".tmp") && pgf::ParseFilename(n.substr(0, n.find(".pgf") + 4)).ok();
      });
    }
    if (compaction_on_) {
      // Files a compaction published before the test's fault: level 1 and up.
      std::erase_if(strays, [](const std::string& n) {
        size_t slash = n.rfind('/');
        return n.rfind("db/pgf/", 0) == 0 && n.compare(7, 2, "0/") != 0 && pgf::ParseFilename(n.substr(slash + 1)).ok();
      });
    }
    EXPECT_EQ(strays, std::vector<std::string>{}) << "files that are not level-0 files of one TXID";
    ASSERT_FALSE(txids.empty());
    for (size_t i = 0; i < txids.size(); ++i) ASSERT_EQ(txids[i], i + 1) << "the replica's history has a gap";

    std::string primary = CheckState(db_);
    ASSERT_EQ(primary.rfind("ok ", 0), 0u) << primary;
    EXPECT_EQ(CheckState(Recover(0)), primary) << "the latest TXID is not the writers' final content";

    // States at sampled TXIDs: each one the writers passed through, in order.
    std::vector<pgf::TXID> sample;
    for (int i = 1; i <= 8; ++i) sample.push_back(std::max<pgf::TXID>(1, txids.size() * i / 9));
    ASSERT_NO_FATAL_FAILURE(ExpectCommittedStatesInOrder(sample));
    for (const std::string& e : Entries(meta_ + "/pgf/0")) {
      EXPECT_EQ(e.find(".tmp"), std::string::npos) << "temporary file left: " << e;
    }
    if (killed) {
      for (const std::string& e : Entries(dirs_.staging)) EXPECT_EQ(e.rfind("tarnwell-validated-", 0), 0u) << e;
      EXPECT_EQ(Entries(dirs_.tmp), std::vector<std::string>{});
    } else {
      dirs_.ExpectNoLeftovers();
    }
  }

  // Set by tests that run with compaction on: compacted levels are expected.
  bool compaction_on_ = false;
};

TEST_F(ReplicateTest, WritersIntoDirectory) {
  InitDB();
  auto rep = StartReplicate();
  auto writers = StartWriters(4, 500, 1);
  WaitWriters(writers);
  RunResult r = Interrupt(rep);
  // A start without local state is not an error, and uploads are summed up.
  EXPECT_EQ(r.err.find("level=ERROR"), std::string::npos) << r.err.substr(0, 8000);
  EXPECT_NE(r.err.find("msg=\"pgf files uploaded\" "), std::string::npos) << r.err.substr(0, 8000);
  ExpectReplicaSound();
}

TEST_F(ReplicateTest, WritersIntoCloudStorageThatFailsForAWhile) {
  auto s = testkit::GCSServer::Start();
  ASSERT_TRUE(s) << s.error();
  server_ = std::move(*s);
  server_->CreateBucket(kBucket);
  InitDB();
  auto rep = StartReplicate();
  // Uploads fail with 503 for a while, then the service is back. The faults
  // are set before the writers start, so every file they cause meets them,
  // however fast the machine commits.
  ASSERT_TRUE(WaitFor([&] { return !ReplicaTXIDs().empty(); }, std::chrono::minutes(2)));
  server_->FailNext(40, 503, testkit::GCSServer::Op::kUpload);
  auto writers = StartWriters(4, 400, 2);
  auto failedUploads = [&] {
    int n = 0;
    for (const testkit::GCSServer::Request& r : server_->Requests()) {
      n += r.op == testkit::GCSServer::Op::kUpload && r.status == 503;
    }
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return failedUploads() >= 10; }, std::chrono::minutes(2)));
  WaitWriters(writers);
  server_->ClearFaults();
  Interrupt(rep);
  ExpectReplicaSound();
}

// A replica URL may carry userinfo or a query (ignored by the client); the
// log names the replica without them.
TEST_F(ReplicateTest, LogNamesTheReplicaWithoutCredentials) {
  auto s = testkit::GCSServer::Start();
  ASSERT_TRUE(s) << s.error();
  server_ = std::move(*s);
  server_->CreateBucket(kBucket);
  InitDB();
  auto rep = Child::Start(
      Spec("tarnwell", {"replicate", "-compaction", "off", "-snapshot-interval", "off", "-retention", "off",
                        "-l0-retention", "off", db_, "gs://reader:s3cr3t@replicas/db?access_token=t0k3n"}));
  ASSERT_TRUE(WaitFor([&] { return !ReplicaTXIDs().empty(); }, std::chrono::minutes(2)));
  RunResult r = Interrupt(rep);
  EXPECT_NE(r.err.find("replica=gs://replicas/db "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("t0k3n"), std::string::npos) << r.err;
}

// SIGINT while a compaction's downloads hang on the service: the step is
// cancelled, and the last capture and upload still run.
TEST_F(ReplicateTest, InterruptDuringStalledCompactionEndsCleanly) {
  auto s = testkit::GCSServer::Start();
  ASSERT_TRUE(s) << s.error();
  server_ = std::move(*s);
  server_->CreateBucket(kBucket);
  InitDB();
  compaction_on_ = true;
  // Downloads hang from the start, so that the first compaction stalls
  // whenever it comes; the header reads of the replica's newest file are
  // 100 bytes and are sent whole.
  server_->StallDownloadsAfter(100);
  auto rep = StartReplicate({"-compaction", "1=100ms"});
  auto writers = StartWriters(1, 100, 5);
  WaitWriters(writers);
  ASSERT_TRUE(WaitFor([&] { return server_->StalledDownloads() > 0; }, std::chrono::minutes(2)));
  RunResult r = Interrupt(rep);
  server_->ClearFaults();
  EXPECT_NE(r.err.find("msg=stopped"), std::string::npos) << r.err;
  ExpectReplicaSound();
}

// SIGKILL at twenty moments of the workload, the metadata directory taken
// away once between two runs, and a local file deleted behind a running
// engine.
TEST_F(ReplicateTest, KilledRestartedAndRobbedOfItsLocalState) {
  InitDB();
  auto writers = StartWriters(4, 600, 3);
  std::mt19937 rng(12);
  for (int i = 0; i < 20; ++i) {
    auto rep = StartReplicate();
    if (i == 10) {
      // Without its local state the database cannot be told from another
      // one: replication is refused until the operator resets it, and the
      // new history then continues after the replica's newest TXID (runs
      // ahead of it would collide).
      rep->Signal(SIGKILL);
      rep->Wait();
      ASSERT_OK(base::RemoveAll(meta_));
      RunResult refused = StartReplicate()->Wait(std::chrono::minutes(2));
      EXPECT_EQ(refused.status, 1);
      EXPECT_NE(refused.err.find("has no history recorded"), std::string::npos) << refused.err;
      RunResult reset = cmdtest::Run(Spec("tarnwell", {"reset", db_}));
      ASSERT_EQ(reset.status, 0) << reset.err;
      rep = StartReplicate();
    }
    std::this_thread::sleep_for(milliseconds(50 + rng() % 400));  // a random moment, not a wait for a condition
    rep->Signal(SIGKILL);
    RunResult r = rep->Wait();
    EXPECT_EQ(r.signal, SIGKILL) << r.err;
  }
  WaitWriters(writers);
  auto rep = StartReplicate();
  ASSERT_TRUE(WaitFor([&] { return !Entries(meta_ + "/pgf/0").empty(); }, std::chrono::minutes(2)));
  for (const std::string& f : Entries(meta_ + "/pgf/0")) (void)base::Remove(meta_ + "/pgf/0/" + f);
  auto more = StartWriters(2, 100, 9);
  WaitWriters(more);
  // Whether a cycle meets the loss (and resets) or had its file open and
  // writes the next one is a race; either way nothing captured may be lost.
  Interrupt(rep);
  ExpectReplicaSound(/*killed=*/true);
}

// A second database pointed at the replica of a running one (a copy-paste
// slip, an old primary still running after a failover) is refused at once,
// naming both and what to do, and writes nothing into it.
TEST_F(ReplicateTest, SecondDatabaseIntoOneReplicaIsRefused) {
  InitDB();
  const std::string other = scratch_.path() + "/other.db";
  ASSERT_EQ(cmdtest::Run(Spec("sqlite-writer", {"init", other})).status, 0);
  auto rep = StartReplicate();
  auto writers = StartWriters(2, 400, 4);
  ASSERT_TRUE(WaitFor([&] { return !ReplicaTXIDs().empty(); }, std::chrono::minutes(2)));
  auto others = cmdtest::StartWriters(Spec("sqlite-writer", {}), other, 1, 100, 5);

  RunResult refused = StartReplicate({}, other)->Wait(std::chrono::minutes(2));
  EXPECT_EQ(refused.status, 1);
  for (const std::string& part : {replica_, other, std::string("holds history"), std::string("tarnwell reset")}) {
    EXPECT_NE(refused.err.find(part), std::string::npos) << part << "\n" << refused.err;
  }
  WaitWriters(others);
  WaitWriters(writers);
  Interrupt(rep);
  ExpectReplicaSound();

  // The history the refusal named is the one status, ls and verify show.
  auto json = [&](std::vector<std::string> args) { return ParseRecord(cmdtest::Run(Spec("tarnwell", args))); };
  const std::string history = json({"status", "-json", db_})["history"].get<std::string>();
  EXPECT_EQ(history.size(), 16u) << history;
  EXPECT_NE(refused.err.find("holds history " + history), std::string::npos) << refused.err;
  EXPECT_EQ(json({"ls", "-json", replica_})["history"], history);
  Json verified = json({"verify", "-json", replica_});
  EXPECT_EQ(verified["history"], history);
  EXPECT_EQ(verified["ok"], true);
}

// The primary's file replaced by `mv` under a running replicate while its
// application keeps writing: the replica's TXIDs are states of the old file
// up to the move and of the new one after it, every one an exact committed
// state, and the latest the application's final one.
TEST_F(ReplicateTest, PrimaryReplacedUnderARunningReplicate) {
  InitDB();
  auto rep = StartReplicate();
  auto writers = StartWriters(2, 300, 6);
  ASSERT_TRUE(WaitFor([&] { return ReplicaTXIDs().size() >= 3; }, std::chrono::minutes(2)));
  const std::string copy = scratch_.path() + "/copy.db";
  RunSpec backup;
  backup.binary = "/usr/bin/sqlite3";
  backup.args = {db_, ".backup '" + copy + "'"};
  ASSERT_EQ(cmdtest::Run(backup).status, 0);
  WaitWriters(writers);  // the application stops
  ASSERT_OK(base::Rename(copy, db_));
  (void)base::Remove(db_ + "-wal");
  (void)base::Remove(db_ + "-shm");
  auto again = StartWriters(2, 300, 7);  // and starts again on the copy
  WaitWriters(again);
  RunResult r = Interrupt(rep);
  EXPECT_NE(r.err.find("database file replaced"), std::string::npos) << r.err.substr(0, 8000);

  std::vector<pgf::TXID> txids = ReplicaTXIDs();
  for (size_t i = 0; i < txids.size(); ++i) ASSERT_EQ(txids[i], i + 1) << "the replica's history has a gap";
  std::string primary = CheckState(db_);
  EXPECT_EQ(CheckState(Recover(0)), primary);
  long prev = -1;
  int drops = 0;
  for (pgf::TXID t : txids) {
    std::string st = CheckState(Recover(t));
    ASSERT_EQ(st.rfind("ok ", 0), 0u) << "TXID " << t << ": " << st;
    long seq = std::stol(st.substr(3));
    drops += seq < prev;
    prev = seq;
  }
  EXPECT_LE(drops, 1) << "states of two files interleaved";
}

// The replica removed in the middle of a run (rm -rf of the directory, a
// clean-up job deleting every object under the prefix): the process finds
// it, says so, and gives the replica a snapshot to start from again, so that
// at the end it restores the writers' final state and the exit status 0 is
// true.
TEST_F(ReplicateTest, ReplicaRemovedInTheMiddleOfARun) {
  for (const BackendInfo& backend : kBackends) {
    SCOPED_TRACE(backend.name);
    const bool gcs = backend.backend == Backend::kCloudStorage;
    std::function<void()> remove = [&] { ASSERT_OK(base::RemoveAll(replica_)); };
    auto s = StartBackendServer(backend.backend, kBucket);
    ASSERT_OK(s);
    server_ = std::move(*s);
    if (gcs) {
      ASSERT_OK(base::RemoveAll(meta_));
      ASSERT_OK(base::RemoveAll(db_));
      remove = [&] {
        ASSERT_EQ(::setenv("STORAGE_EMULATOR_HOST", server_->host().c_str(), 1), 0);
        auto client = tarnwell::gs::NewReplicaClient();
        client->Bucket = kBucket;
        client->Path = "db";
        base::Error err = client->DeleteAll(base::Context::Background());
        ::unsetenv("STORAGE_EMULATOR_HOST");
        ASSERT_OK(err) << err;
      };
    }
    InitDB();
    auto rep = StartReplicate();
    auto writers = StartWriters(3, 400, 8);
    ASSERT_TRUE(WaitFor([&] { return ReplicaTXIDs().size() >= 5; }, std::chrono::minutes(2)));
    // The removal as a whole between two of its upload runs: files uploaded
    // while a removal is still deleting older ones survive it, and a replica
    // left with those alone has no base the process could build on.
    rep->Signal(SIGSTOP);
    remove();
    rep->Signal(SIGCONT);
    ASSERT_TRUE(WaitFor([&] { return !ReplicaTXIDs().empty(); }, std::chrono::minutes(2)));
    WaitWriters(writers);
    // Exit status 0: the replica restores the last state captured.
    RunResult r = Interrupt(rep);
    // An upload that met the removal may fail first and find the replica
    // empty, which it then fills again from TXID 1 without a warning.
    if (gcs) {
      EXPECT_NE(r.err.find("replica lost its history, starting it again with a snapshot"), std::string::npos)
          << r.err.substr(r.err.size() > 8000 ? r.err.size() - 8000 : 0);
    }
    EXPECT_EQ(CheckState(Recover(0)), CheckState(db_)) << "the latest TXID is not the writers' final content";
    // Every TXID the replica can still recover is a state the writers
    // passed through, in order.
    pgf::TXID lo = 0, hi = 0;
    ASSERT_NO_FATAL_FAILURE(ReachableSpan(&lo, &hi));
    ASSERT_NO_FATAL_FAILURE(ExpectCommittedStatesInOrder(Spread(lo, hi, 12)));
    dirs_.ExpectNoLeftovers();
  }
}

// A clean-up that deletes a replica's older files and spares its newest one
// (an age-based deletion rule, a removal that met an upload in flight) leaves
// the file the process builds on in place, with nothing before it: the files
// uploaded after it would restore nothing. A process started on such a
// replica gives it a base before anything else, and its exit status 0 means
// the last state captured restores.
TEST_F(ReplicateTest, ReplicaLeftWithOnlyItsNewestFileGetsABase) {
  InitDB();
  auto rep = StartReplicate();
  auto writers = StartWriters(2, 100, 5);
  WaitWriters(writers);
  ASSERT_TRUE(WaitFor([&] { return CheckState(Recover(0)) == CheckState(db_); }, std::chrono::minutes(2)));
  Interrupt(rep);
  pgf::TXID newest = 0;
  for (const pgf::TXIDRange& f : LevelFiles(0)) newest = std::max(newest, f.MaxTXID);
  ASSERT_NE(newest, 0u);
  for (int level = 0; level <= 9; ++level) {
    for (const pgf::TXIDRange& f : LevelFiles(level)) {
      if (level == 0 && f.MaxTXID == newest) continue;
      ASSERT_OK(
          base::Remove(replica_ + "/pgf/" + std::to_string(level) + "/" + pgf::FormatFilename(f.MinTXID, f.MaxTXID)));
    }
  }
  rep = StartReplicate();
  writers = StartWriters(2, 100, 6);
  WaitWriters(writers);
  RunResult r = Interrupt(rep);
  EXPECT_NE(r.err.find("replica lost its history, starting it again with a snapshot"), std::string::npos)
      << r.err.substr(r.err.size() > 8000 ? r.err.size() - 8000 : 0);
  EXPECT_EQ(CheckState(Recover(0)), CheckState(db_)) << "the latest TXID is not the writers' final content";
  pgf::TXID lo = 0, hi = 0;
  ASSERT_NO_FATAL_FAILURE(ReachableSpan(&lo, &hi));
  EXPECT_GT(lo, newest) << "a TXID the clean-up left without a base is offered";
  ASSERT_NO_FATAL_FAILURE(ExpectCommittedStatesInOrder(Spread(lo, hi, 8)));
  dirs_.ExpectNoLeftovers();
}

// The maintenance schedule compressed from hours into seconds over a steady
// workload: the replica stays a few dozen files where capture alone leaves
// one per TXID, what remains of the history still recovers to states the
// writers passed through, in order, the recent level-0 history is whole, and
// a recovery of the latest TXID needs a handful of files.
TEST_F(ReplicateTest, MaintainedReplicaStaysBounded) {
  InitDB();
  auto rep =
      StartReplicate({"-compaction", "1=1s,2=3s,3=6s", "-snapshot-interval", "10s", "-retention", "20s",
                      "-l0-retention", "2s", "-retention-check-interval", "2s", "-l0-retention-check-interval", "1s"});
  // Rounds of small transactions for a while: long enough for snapshots to
  // age out, however fast the machine is.
  //
  // The bound the schedule sets: level 0 holds what was captured in the
  // last few seconds (the level-0 retention of 2 s, its check every second
  // and the level-1 compaction every second, with a second to spare for
  // the steps, which run one at a time), so its files follow the rate at
  // which this machine commits; the levels above hold at most one file per
  // compaction or snapshot interval over the retention window (20 s, the
  // snapshot interval of 10 s and the checks of 2.5 s and 2 s, with as much
  // again to spare): at most 70 / 1 + 70 / 3 + 70 / 6 + 70 / 10 files.
  constexpr auto kLevel0Window = seconds(5);
  constexpr size_t kHigherLevels = 70 + 24 + 12 + 7;
  struct Sample {
    std::chrono::steady_clock::time_point at;
    pgf::TXID latest;
  };
  std::vector<Sample> samples;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round == 0 || std::chrono::steady_clock::now() - start < seconds(45); ++round) {
    RunResult w = cmdtest::Run(Spec("sqlite-writer", {"run", db_, "0", "150", std::to_string(round), "small"}));
    ASSERT_EQ(w.status, 0) << w.err;
    const auto now = std::chrono::steady_clock::now();
    const size_t files = ReplicaFileCount();
    std::vector<pgf::TXIDRange> l0 = LevelFiles(0);
    const pgf::TXID latest = l0.empty() ? 0 : l0.back().MaxTXID;
    // The TXIDs since the last sample taken before the window began (all
    // of them at first): more than the window holds, never fewer.
    pgf::TXID before = 0;
    for (const Sample& s : samples) {
      if (s.at <= now - kLevel0Window) before = s.latest;
    }
    samples.push_back({now, latest});
    EXPECT_LE(files, latest - before + kHigherLevels) << "latest TXID " << latest << ", " << latest - before
                                                      << " TXIDs in the last " << kLevel0Window.count() << " s or more";
  }
  // Let the schedule see the end of the workload.
  ASSERT_TRUE(WaitFor([&] { return !LevelFiles(3).empty() && LevelFiles(9).size() >= 1; }, std::chrono::minutes(2)));
  RunResult r = Interrupt(rep);
  for (const char* line :
       {"msg=compacted", "msg=\"snapshot written\"", "msg=\"retention enforced\"", "msg=\"l0 retention enforced\""}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(r.err.find("maintenance step failed"), std::string::npos) << r.err.substr(0, 8000);

  // Capture alone would have left one file per TXID.
  std::vector<pgf::TXIDRange> l0 = LevelFiles(0), snapshots = LevelFiles(9);
  ASSERT_FALSE(l0.empty());
  ASSERT_FALSE(snapshots.empty());
  const pgf::TXID latest = l0.back().MaxTXID;
  EXPECT_GT(l0.front().MinTXID, 1u) << "level-0 retention removed nothing";
  EXPECT_GT(snapshots.front().MaxTXID, 1u);
  // The recent level-0 history has no hole: every one of its TXIDs recovers.
  for (size_t i = 1; i < l0.size(); ++i) ASSERT_EQ(l0[i].MinTXID, l0[i - 1].MaxTXID + 1) << "level-0 gap";

  std::string primary = CheckState(db_);
  ASSERT_EQ(primary.rfind("ok ", 0), 0u) << primary;
  Json latestRecord;
  EXPECT_EQ(CheckState(Recover(0, &latestRecord)), primary);
  // The sources: a snapshot, a file or two of each level, and the level-0
  // files since the last level-1 compaction.
  EXPECT_LE(latestRecord["sources"].size(), 60u) << latestRecord.dump();
  // The workload over, the replica only shrinks from what its last
  // window held.
  pgf::TXID lastWindow = 0;
  for (const Sample& s : samples) {
    if (s.at <= samples.back().at - kLevel0Window) lastWindow = s.latest;
  }
  EXPECT_LE(ReplicaFileCount(), latest - lastWindow + kHigherLevels);

  // What the replica says it can still recover: every TXID from the oldest
  // snapshot on that a chain of files ends at, the recent level-0 tail
  // whole up to the latest.
  RunResult ls = cmdtest::Run(Spec("tarnwell", {"ls", "-json", replica_}));
  ASSERT_EQ(ls.status, 0) << ls.err;
  const Json summary = Json::parse(ls.out);
  std::vector<pgf::TXID> reachable;
  for (const Json& run : summary["reachable"]) {
    const pgf::TXID from = std::stoull(run["min_txid"].get<std::string>(), nullptr, 16);
    const pgf::TXID to = std::stoull(run["max_txid"].get<std::string>(), nullptr, 16);
    for (pgf::TXID t = from; t <= to; ++t) reachable.push_back(t);
  }
  ASSERT_FALSE(reachable.empty()) << ls.out;
  EXPECT_EQ(reachable.front(), snapshots.front().MaxTXID) << ls.out;
  const pgf::TXID l1End = LevelFiles(1).empty() ? 0 : LevelFiles(1).back().MaxTXID;
  for (pgf::TXID t = std::max(l1End, l0.front().MinTXID); t <= latest; ++t) {
    EXPECT_TRUE(std::binary_search(reachable.begin(), reachable.end(), t)) << "TXID " << t << " of the level-0 tail";
  }

  // Samples of it, the last few TXIDs included: each a state the writers
  // passed through, in order.
  std::vector<pgf::TXID> sample;
  for (size_t i = 0; i < 10; ++i) sample.push_back(reachable[i * reachable.size() / 10]);
  for (size_t i = reachable.size() > 3 ? reachable.size() - 3 : 0; i < reachable.size(); ++i) {
    sample.push_back(reachable[i]);
  }
  std::sort(sample.begin(), sample.end());
  ASSERT_NO_FATAL_FAILURE(ExpectCommittedStatesInOrder(sample, "\n" + ls.out));
  dirs_.ExpectNoLeftovers();
}

// Full retention validation on a compressed schedule that compacts every
// level: each level's retention deletes files, in whole units of the files
// that stand in for it, run after run, and the proofs never fail (before, the
// retention of levels 2 and up failed from the first run on and their files
// stayed for ever). What remains still recovers to the writers' state.
TEST_F(ReplicateTest, FullRetentionValidationKeepsEveryLevelMoving) {
  InitDB();
  replicateEnv_["TARNWELL_FULL_RETENTION_VALIDATION"] = "1";
  std::string schedule;
  for (int level = 1; level <= 8; ++level) {
    schedule += (level > 1 ? "," : "") + std::to_string(level) + "=" + std::to_string(level) + "s";
  }
  auto rep = StartReplicate({"-compaction", schedule, "-snapshot-interval", "10s", "-retention", "20s", "-l0-retention",
                             "2s", "-retention-check-interval", "2s", "-l0-retention-check-interval", "1s"});
  // Writes until each level's retention has run three times, its first file
  // moving on each time (each later proof starts from a state the one
  // before left), however long the machine takes to get there.
  std::map<int, std::set<pgf::TXID>> starts;
  auto moved = [&] {
    bool all = true;
    for (int level = 0; level <= 8; ++level) {
      std::vector<pgf::TXIDRange> files = LevelFiles(level);
      if (!files.empty() && files.front().MinTXID > 1) starts[level].insert(files.front().MinTXID);
      all = all && starts[level].size() >= 3;
    }
    return all;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(6);
  for (int round = 0; !moved() && std::chrono::steady_clock::now() < deadline; ++round) {
    RunResult w = cmdtest::Run(Spec("sqlite-writer", {"run", db_, "0", "150", std::to_string(round), "small"}));
    ASSERT_EQ(w.status, 0) << w.err;
  }
  RunResult r = Interrupt(rep);
  for (int level = 0; level <= 8; ++level) EXPECT_GE(starts[level].size(), 3u) << "level " << level;
  EXPECT_EQ(r.err.find("maintenance step failed"), std::string::npos) << r.err.substr(0, 8000);
  EXPECT_EQ(CheckState(Recover(0)), CheckState(db_));
  dirs_.ExpectNoLeftovers();
}

// Under the default retention (24 hours) with a fast snapshot schedule,
// every time of the run stays restorable while maintenance goes on beside
// the restores: `restore -timestamp T` gives a state committed before T, and
// one no older than the granularity of the level that holds T (level 0 for
// the last seconds, level 1 before that; the bound is generous, since the
// machine may be busy). Snapshots above a young file never take it away.
void ExpectWindowRestorable(ReplicationRig& rig) {
  using Clock = std::chrono::system_clock;
  rig.InitDB();
  auto rep = rig.StartReplicate({"-compaction", "1=1s,2=4s,3=8s", "-snapshot-interval", "12s", "-retention", "24h",
                                 "-retention-check-interval", "1s", "-l0-retention", "3s",
                                 "-l0-retention-check-interval", "1s"});
  // A time before the first level-1 file has no state at or before it once
  // level-0 retention has run: the rounds start after it.
  auto level1 = [&] {
    if (rig.server_) {
      for (const std::string& n : rig.server_->ObjectNames(ReplicationRig::kBucket)) {
        if (n.rfind("db/pgf/1/", 0) == 0) return true;
      }
      return false;
    }
    return !Entries(rig.replica_ + "/pgf/1").empty();
  };
  ASSERT_TRUE(WaitFor(level1, std::chrono::minutes(2)));
  // Rounds of transactions; between two rounds the database holds exactly
  // the state of the last one.
  struct Quiet {
    Clock::time_point from, to;
    long seq;
  };
  std::vector<Quiet> quiet;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round == 0 || std::chrono::steady_clock::now() - start < seconds(40); ++round) {
    RunResult w = cmdtest::Run(rig.Spec("sqlite-writer", {"run", rig.db_, "0", "60", std::to_string(round), "small"}));
    ASSERT_EQ(w.status, 0) << w.err;
    const auto from = Clock::now();
    const std::string st = rig.CheckState(rig.db_);
    ASSERT_EQ(st.rfind("ok ", 0), 0u) << st;
    // Room for a capture of the round's last state.
    std::this_thread::sleep_for(milliseconds(200));
    quiet.push_back({from, Clock::now(), std::stol(st.substr(3))});
  }
  ASSERT_GE(quiet.size(), 8u);

  // A time in the middle of each quiet spell, restored while the
  // replicator keeps compacting, snapshotting and applying retention.
  constexpr auto kGranularity = seconds(10);
  int restored = 0;
  for (size_t i = 0; i < quiet.size(); i += std::max<size_t>(1, quiet.size() / 12)) {
    const Quiet& q = quiet[i];
    const Clock::time_point t = q.from + (q.to - q.from) / 2;
    SCOPED_TRACE(tarnwell::objstore::FormatRFC3339(t));
    const std::string out = rig.dirs_.out + "/at-" + std::to_string(i) + ".db";
    RunResult r = cmdtest::Run(
        rig.Spec("tarnwell", {"restore", "-timestamp", tarnwell::objstore::FormatRFC3339(t), rig.target(), out}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string st = rig.CheckState(out);
    ASSERT_EQ(st.rfind("ok ", 0), 0u) << st;
    const long seq = std::stol(st.substr(3));
    EXPECT_LE(seq, q.seq) << "a state committed after the time asked for";
    // The newest state the database had already reached kGranularity before.
    long floor = 0;
    for (const Quiet& e : quiet) {
      if (e.to <= t - kGranularity) floor = e.seq;
    }
    EXPECT_GE(seq, floor) << "a state older than the level's granularity";
    ++restored;
  }
  EXPECT_GE(restored, 8);
  RunResult r = rig.Interrupt(rep);
  EXPECT_NE(r.err.find("msg=\"snapshot written\""), std::string::npos);
  EXPECT_EQ(r.err.find("post-compaction verification failed"), std::string::npos) << r.err.substr(0, 8000);
  EXPECT_EQ(r.err.find("maintenance step failed"), std::string::npos) << r.err.substr(0, 8000);
}

TEST_F(ReplicateTest, DefaultRetentionKeepsTheWindowRestorable) { ExpectWindowRestorable(*this); }

TEST_F(ReplicateTest, DefaultRetentionKeepsTheWindowRestorableInCloudStorage) {
  auto s = testkit::GCSServer::Start();
  ASSERT_TRUE(s) << s.error();
  server_ = std::move(*s);
  server_->CreateBucket(kBucket);
  ExpectWindowRestorable(*this);
}

TEST_F(ReplicateTest, DatabaseThatAppearsLater) {
  auto rep = StartReplicate();
  ASSERT_TRUE(WaitFor([&] { return base::Stat(replica_).ok(); }));
  InitDB();
  auto writers = StartWriters(1, 30, 4);
  WaitWriters(writers);
  ASSERT_TRUE(WaitFor([&] { return !ReplicaTXIDs().empty(); }, std::chrono::minutes(2)));
  Interrupt(rep);
  ExpectReplicaSound();
}

TEST_F(ReplicateTest, BadInput) {
  ASSERT_OK(base::WriteFileString(db_, std::string(4096, 'z')));
  RunResult notDB = cmdtest::Run(Spec("tarnwell", {"replicate", db_, replica_}));
  EXPECT_EQ(notDB.status, 1);
  EXPECT_NE(notDB.err.find("file is not a database"), std::string::npos) << notDB.err;
  // Neither the metadata directory nor the replica it made stays behind;
  // a replica directory that was there before does.
  EXPECT_FALSE(base::Stat(meta_).ok());
  EXPECT_FALSE(base::Stat(replica_).ok());
  ASSERT_OK(base::Mkdir(replica_));
  EXPECT_EQ(cmdtest::Run(Spec("tarnwell", {"replicate", db_, replica_})).status, 1);
  EXPECT_TRUE(base::Stat(replica_).ok());
  EXPECT_FALSE(base::Stat(meta_).ok());
  ASSERT_OK(base::Remove(replica_));
  ASSERT_OK(base::Remove(db_));

  InitDB();
  auto first = StartReplicate();
  ASSERT_TRUE(WaitFor([&] { return !ReplicaTXIDs().empty(); }, std::chrono::minutes(2)));
  RunResult second = cmdtest::Run(Spec("tarnwell", {"replicate", db_, scratch_.path() + "/other"}));
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("is in use by another tarnwell process"), std::string::npos) << second.err;
  Interrupt(first);

  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  std::vector<Case> cases = {
      {{"replicate", "-interval", "soon", db_, replica_}, "invalid value \"soon\""},
      {{"replicate", "-interval", "0s", db_, replica_}, "-interval must be positive"},
      {{"replicate", "--min-checkpoint-pages=0", db_, replica_}, "-min-checkpoint-pages must be positive"},
      {{"replicate", "-log-level", "loud", db_, replica_}, "invalid -log-level \"loud\""},
      {{"replicate", db_}, "want DB and REPLICA"},
      {{"replicate", "-bogus", db_, replica_}, "bogus"},
      {{"replicate", db_, "webdav://host/x"}, "unsupported replica URL scheme"},
      {{"replicate", "-compaction", "1=30s,3=1h", db_, replica_}, "-compaction: compaction level 3 out of order"},
      {{"replicate", "-compaction", "1=0s", db_, replica_}, "compaction interval for level 1 must be positive"},
      {{"replicate", "-snapshot-interval", "daily", db_, replica_}, "-snapshot-interval: invalid duration \"daily\""},
      {{"replicate", "-retention", "-24h", db_, replica_},
       "-retention: invalid duration \"-24h\": must not be negative"},
      {{"replicate", "-l0-retention-check-interval", "0s", db_, replica_},
       "-l0-retention-check-interval must be positive"},
  };
  for (const Case& c : cases) {
    RunResult r = cmdtest::Run(Spec("tarnwell", c.args));
    EXPECT_NE(r.status, 0) << c.want;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
  RunResult help = cmdtest::Run(Spec("tarnwell", {"replicate", "-h"}));
  EXPECT_EQ(help.status, 0);
  for (const char* flag : {"-shutdown-sync-timeout", "-compaction", "-snapshot-interval", "-retention", "-l0-retention",
                           "-retention-check-interval", "-l0-retention-check-interval"}) {
    EXPECT_NE(help.err.find(flag), std::string::npos) << flag;
  }
  RunResult top = cmdtest::Run(Spec("tarnwell", {"-h"}));
  EXPECT_NE(top.err.find("replicate"), std::string::npos);
}

// A replica that cannot be reached at start ends the command at once,
// before any local state is made; a database path that names nothing is
// said at the default log level, and a run that never captured anything
// exits 1.
TEST_F(ReplicateTest, UnreachableReplicaAndMissingDatabase) {
  auto s = testkit::GCSServer::Start();
  ASSERT_TRUE(s) << s.error();
  server_ = std::move(*s);
  InitDB();
  RunResult noBucket = Child::Start(Spec("tarnwell", {"replicate", db_, "gs://no-such-bucket/x"}))->Wait();
  EXPECT_EQ(noBucket.status, 1) << noBucket.err;
  EXPECT_NE(noBucket.err.find("tarnwell replicate: replica gs://no-such-bucket/x cannot be reached: "),
            std::string::npos)
      << noBucket.err;
  EXPECT_FALSE(base::Stat(meta_).ok()) << "no metadata directory for a run that could not start";

  const std::string missing = scratch_.path() + "/typo.db";
  auto rep = Child::Start(Spec("tarnwell", {"replicate", "-interval", "50ms", missing, replica_}));
  ASSERT_TRUE(
      WaitFor([&] { return rep->StderrSoFar().find("waiting for the database to appear") != std::string::npos; },
              std::chrono::minutes(2)))
      << rep->StderrSoFar();
  EXPECT_NE(rep->StderrSoFar().find("level=INFO"), std::string::npos);
  rep->Signal(SIGINT);
  RunResult r = rep->Wait();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("nothing was replicated: " + missing + " never appeared"), std::string::npos) << r.err;
}

// The metadata directory on a full file system: the engine reports and backs
// off, leaves no partial file, and catches up once there is room again.
TEST_F(ReplicateTest, FullFileSystemUnderMetadata) {
  ASSERT_OK(base::Mkdir(meta_));
  if (::mount("tmpfs", meta_.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here (needs CAP_SYS_ADMIN)";
  }
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{meta_};
  InitDB();
  auto rep = StartReplicate();
  auto writers = StartWriters(2, 100, 5);
  ASSERT_TRUE(WaitFor([&] { return Entries(meta_ + "/pgf/0").size() >= 1; }, std::chrono::minutes(2)));
  // Take what room is left, so that the engine's next file cannot fit
  // however many transactions a fast machine packs into each one.
  {
    std::string fill = meta_ + "/fill";
    int fd = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  // Keep writing until the engine has met the full file system, then give
  // it room and let it catch up.
  int seed = 5;
  ASSERT_TRUE(WaitFor([&] {
    WaitWriters(writers);
    if (rep->StderrSoFar().find("o space left on device") != std::string::npos) return true;
    writers = StartWriters(1, 20, ++seed);
    return false;
  }));
  ASSERT_EQ(::unlink((meta_ + "/fill").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return ::mount("tmpfs", meta_.c_str(), "tmpfs", MS_REMOUNT, "size=64m") == 0; }));
  RunResult r = Interrupt(rep);
  EXPECT_NE(r.err.find("o space left on device"), std::string::npos);
  ExpectReplicaSound();
}

}  // namespace
}  // namespace cmdtest
