// Applications nobody here wrote, writing while tarnwell replicate runs:
// Debian's fossil committing in a loop, a Python writer whose every
// transaction reads before it writes (also beside the engine's forced
// truncations of the log), and a Python process running the
// checkpoints of every mode with a long busy timeout beside writer processes
// and a reader that holds old snapshots. None of them may see an error
// because of the engine, the engine's checkpoints must not cost snapshots,
// and the replica's latest TXID is the application's final content.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "cmd/cmd_testutil.h"
#include "cmd/replication_rig.h"
#include "pgf/pgf.h"

namespace cmdtest {
namespace {

class ApplicationTest : public ::testing::Test, public ReplicationRig {
 protected:
  RunSpec Program(const std::string& binary, std::vector<std::string> args) const {
    RunSpec s;
    s.binary = binary;
    s.args = std::move(args);
    s.env = {{"USER", "tester"}, {"HOME", scratch_.Sub("home")}};
    return s;
  }
  RunSpec Python(const std::string& script, std::vector<std::string> args) const {
    args.insert(args.begin(), {"-c", script});
    return Program("/usr/bin/python3", std::move(args));
  }
  // A reader that holds a snapshot for a while at a time until `stop`
  // exists, and as long again holds none: a checkpoint that waits for the
  // readers waits until a read mark's lock is free at the moment it looks,
  // which a reader that begins again at once barely ever leaves it.
  std::unique_ptr<Child> StartOldSnapshotReader(const std::string& stop) {
    return Child::Start(Python(R"(
import os, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=60, isolation_level=None)
while not os.path.exists(sys.argv[2]):
    db.execute('BEGIN')
    db.execute('SELECT COUNT(*) FROM sqlite_master').fetchone()
    time.sleep(0.05)
    db.execute('COMMIT')
    time.sleep(0.05)
)",
                               {db_, stop}));
  }
  // The database RunDeferredWriter writes to: WAL mode and its table.
  void InitDeferredWriterDB() {
    RunResult r = cmdtest::Run(
        Program("/usr/bin/sqlite3", {db_, "PRAGMA journal_mode = wal; CREATE TABLE d(n INTEGER, b BLOB)"}));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  RunResult RunDeferredWriter(int n, double pause);
  // SIGKILLs of replicate (run with `extra`) beside writers, a reader and
  // checkpoints of every mode; then every TXID must be a committed state.
  void KillLoopEveryTXIDCommitted(const std::vector<std::string>& extra, int seed, bool paced = false);
  // The database's content as SQL text, in short: its length and hash.
  std::string Dump(const std::string& path) {
    RunResult r = cmdtest::Run(Program("/usr/bin/sqlite3", {"-readonly", path, ".dump"}));
    EXPECT_EQ(r.status, 0) << r.err;
    return std::to_string(r.out.size()) + " bytes #" + std::to_string(std::hash<std::string>{}(r.out));
  }
  // The replica restored at txid (0: the latest) by tarnwell restore: a
  // fossil repository does not pass the recovery command's foreign-key
  // check (fossil does not keep its references).
  std::string Restore(pgf::TXID txid) {
    std::string out = dirs_.out + "/restored-" + std::to_string(++recoveries_) + ".db";
    std::vector<std::string> args{"restore"};
    if (txid) args.insert(args.end(), {"-txid", pgf::TXIDString(txid)});
    args.insert(args.end(), {target(), out});
    RunResult r = cmdtest::Run(Spec("tarnwell", args));
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
  // Starts the command and waits for its first file in the replica: at its
  // first preparation it switches a database to WAL mode, which a writer
  // in the middle of a transaction sees fail.
  std::unique_ptr<Child> StartReplicateAndWait(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"-log-level", "debug"});
    auto rep = StartReplicate(std::move(extra));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (Entries(replica_ + "/pgf/0").empty() && rep->Running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(Entries(replica_ + "/pgf/0").empty()) << rep->StderrSoFar();
    return rep;
  }
  // Stops the command and checks the end of a run: a gap-free history, one
  // snapshot (the first file), every sampled TXID a sound database, the
  // latest the final content. Returns the command's log.
  std::string StopAndExpectReplicated(std::unique_ptr<Child>& rep) {
    RunResult run = Interrupt(rep);
    size_t snapshots = 0;
    for (size_t at = 0; (at = run.err.find("snap=true", at)) != std::string::npos; ++at) ++snapshots;
    EXPECT_EQ(snapshots, 1u) << "snapshots after the first one";
    const std::string final = Dump(db_);
    std::vector<std::string> names = Entries(replica_ + "/pgf/0");
    EXPECT_FALSE(names.empty());
    if (names.empty()) return run.err;
    for (size_t i = 0; i < names.size(); ++i) {
      auto r = pgf::ParseFilename(names[i]);
      EXPECT_TRUE(r) << names[i];
      EXPECT_EQ(r ? r->MaxTXID : 0, i + 1) << "the replica's history has a gap";
      if (!r || r->MaxTXID != i + 1) return run.err;
    }
    for (int i = 1; i <= 4; ++i) {
      pgf::TXID t = std::max<size_t>(1, names.size() * i / 5);
      RunResult r = cmdtest::Run(Program("/usr/bin/sqlite3", {"-readonly", Restore(t), "PRAGMA integrity_check"}));
      EXPECT_EQ(r.out, "ok\n") << "TXID " << t;
    }
    EXPECT_EQ(Dump(Restore(0)), final) << "the latest TXID is not the application's final content";
    // Uploaded files leave the metadata directory, but for the newest.
    EXPECT_EQ(Entries(meta_ + "/pgf/0"), std::vector<std::string>{names.back()});
    return run.err;
  }
};

TEST_F(ApplicationTest, FossilCommitLoop) {
  const std::string checkout = scratch_.Sub("checkout");
  ASSERT_EQ(cmdtest::Run(Program("/usr/bin/fossil", {"init", db_})).status, 0);
  RunSpec open = Program("/usr/bin/fossil", {"open", db_});
  open.cwd = checkout;
  ASSERT_EQ(cmdtest::Run(open).status, 0);

  auto rep = StartReplicateAndWait();
  // Each commit reads the repository before it writes to it.
  RunSpec loop = Program("/bin/sh", {"-c",
                                     "for i in $(seq 120); do"
                                     "  head -c 2000 /dev/urandom | od -x >> f$((i % 7));"
                                     "  fossil add f$((i % 7)) >/dev/null || exit 1;"
                                     "  fossil commit -m c$i --no-warnings >/dev/null || exit 1;"
                                     "done"});
  loop.cwd = checkout;
  RunResult r = cmdtest::Run(loop);
  EXPECT_EQ(r.status, 0) << r.err;
  StopAndExpectReplicated(rep);
}

// A Python writer of `n` transactions that each read before they write,
// pausing `pause` seconds between the read and the write and again after
// the commit: none may fail.
RunResult ApplicationTest::RunDeferredWriter(int n, double pause) {
  return cmdtest::Run(Python(R"(
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=30, isolation_level=None)
pause = float(sys.argv[3])
errors = 0
for i in range(int(sys.argv[2])):
    try:
        db.execute('BEGIN')
        (n,) = db.execute('SELECT coalesce(max(n), 0) FROM d').fetchone()
        if pause:
            time.sleep(pause)
        db.execute('INSERT INTO d VALUES (?, randomblob(3000))', (n + 1,))
        db.execute('COMMIT')
        if pause:
            time.sleep(pause)
    except sqlite3.Error as e:
        errors += 1
        print(e, file=sys.stderr)
        if db.in_transaction:
            db.execute('ROLLBACK')
sys.exit(1 if errors else 0)
)",
                             {db_, std::to_string(n), std::to_string(pause)}));
}

TEST_F(ApplicationTest, DeferredTransactionWriter) {
  ASSERT_NO_FATAL_FAILURE(InitDeferredWriterDB());
  auto rep = StartReplicateAndWait();
  RunResult r = RunDeferredWriter(800, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  StopAndExpectReplicated(rep);
}

// The forced truncation of the log, as often as it passes a small
// threshold, beside a writer that spends half its time between its reads
// and its writes: the truncations find the moments between its
// transactions, the writer's transactions never fail, and the truncations
// cost no snapshot.
TEST_F(ApplicationTest, ForcedTruncationBesideDeferredTransactions) {
  ASSERT_NO_FATAL_FAILURE(InitDeferredWriterDB());
  // The forced truncation is all that checkpoints.
  auto rep =
      StartReplicateAndWait({"-truncate-pages", "12", "-min-checkpoint-pages", "100000", "-checkpoint-interval", "0s"});
  RunResult r = RunDeferredWriter(600, 0.004);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string log = StopAndExpectReplicated(rep);
  EXPECT_NE(log.find("log truncated"), std::string::npos) << "no forced truncation ran";
}

// Checkpoints of every mode, each waiting up to a minute: each one must
// complete (its first number 0) while writers commit and a reader holds
// snapshots for a while at a time. The time they take is a figure of the
// benchmarks, not checked here.
TEST_F(ApplicationTest, ApplicationCheckpointsOfEveryMode) {
  InitDB();
  auto rep = StartReplicate();
  auto writers = StartWriters(3, 400, 7);
  const std::string stop = scratch_.path() + "/stop";
  auto reader = StartOldSnapshotReader(stop);
  RunResult r = cmdtest::Run(Python(R"(
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=60, isolation_level=None)
db.execute('PRAGMA wal_autocheckpoint = 0')
blocked = 0
for i in range(24):
    mode = ('FULL', 'RESTART', 'TRUNCATE')[i % 3]
    # (1, -1, -1): another checkpoint holds the checkpoint lock, which SQLite
    # never waits for; the writers' own checkpoints wait out their busy
    # timeout for the reader, so this is tried again until they are done.
    deadline = time.monotonic() + 120
    while True:
        row = db.execute('PRAGMA wal_checkpoint(%s)' % mode).fetchone()
        if row != (1, -1, -1) or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    if row[0] != 0:
        blocked += 1
        print(mode, row, file=sys.stderr)
sys.exit(1 if blocked else 0)
)",
                                    {db_}));
  EXPECT_EQ(r.status, 0) << r.err;
  WriteBytes(stop, {});
  EXPECT_EQ(reader->Wait().status, 0);
  WaitWriters(writers);
  Interrupt(rep);
  std::string primary = CheckState(db_);
  ASSERT_EQ(primary.rfind("ok ", 0), 0u) << primary;
  EXPECT_EQ(CheckState(Recover(0)), primary);
}

// The replicator killed with SIGKILL at random moments while writers run
// their own checkpoints and a VACUUM, a reader holds old snapshots and
// another process runs checkpoints of every mode: every TXID of the replica
// is a state the writers committed, in order, and the latest their final
// content. With the defaults, and with the forced truncation at a small
// threshold as the engine's only checkpoint (its locks on the read marks
// taken and given back beside its own reader, killed at any moment).
TEST_F(ApplicationTest, KilledBesideApplicationCheckpointsEveryTXIDCommitted) { KillLoopEveryTXIDCommitted({}, 21); }

TEST_F(ApplicationTest, KilledBesideForcedTruncationsEveryTXIDCommitted) {
  KillLoopEveryTXIDCommitted(
      {"-log-level", "debug", "-truncate-pages", "8", "-min-checkpoint-pages", "100000", "-checkpoint-interval", "0s"},
      22, /*paced=*/true);
}

void ApplicationTest::KillLoopEveryTXIDCommitted(const std::vector<std::string>& extra, int seed, bool paced) {
  InitDB();
  // One writer that pauses between its transactions (the forced truncation
  // needs a moment without commits), or three that never pause.
  std::vector<std::unique_ptr<Child>> writers;
  if (paced) {
    writers.push_back(Child::Start(Spec("sqlite-writer", {"run", db_, "0", "900", std::to_string(seed), "paced"})));
  } else {
    writers = StartWriters(3, 500, seed);
  }
  const std::string stop = scratch_.path() + "/stop";
  auto reader = StartOldSnapshotReader(stop);
  auto checkpointer = Child::Start(Python(R"(
import os, random, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=60, isolation_level=None)
db.execute('PRAGMA wal_autocheckpoint = 0')
while not os.path.exists(sys.argv[2]):
    db.execute('PRAGMA wal_checkpoint(%s)' % random.choice(('PASSIVE', 'FULL', 'RESTART', 'TRUNCATE'))).fetchone()
    time.sleep(random.random() * 0.1)
)",
                                          {db_, stop}));
  std::mt19937 rng(seed);
  std::string logs;  // of every run, for the forced truncations they ran
  for (int i = 0; i < 15; ++i) {
    auto rep = StartReplicate(extra);
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 700));  // a random moment, not a wait
    rep->Signal(SIGKILL);
    RunResult killed = rep->Wait();
    EXPECT_EQ(killed.signal, SIGKILL);
    logs += killed.err;
  }
  auto rep = StartReplicate(extra);
  WaitWriters(writers);
  WriteBytes(stop, {});
  EXPECT_EQ(reader->Wait().status, 0);
  EXPECT_EQ(checkpointer->Wait().status, 0);
  logs += Interrupt(rep).err;
  if (std::find(extra.begin(), extra.end(), "-truncate-pages") != extra.end()) {
    EXPECT_NE(logs.find("log truncated"), std::string::npos) << "no forced truncation ran";
  }

  std::vector<std::string> names = Entries(replica_ + "/pgf/0");
  std::erase_if(names, [](const std::string& n) { return !n.ends_with(".pgf"); });  // a killed upload's temporary
  ASSERT_FALSE(names.empty());
  long prevSeq = -1;
  for (size_t i = 0; i < names.size(); ++i) {
    auto f = pgf::ParseFilename(names[i]);
    ASSERT_TRUE(f) << names[i];
    ASSERT_EQ(f->MaxTXID, i + 1) << "the replica's history has a gap";
    const std::string copy = Recover(f->MaxTXID);
    std::string st = CheckState(copy);
    for (const char* suffix : {"", "-wal", "-shm"}) (void)base::Remove(copy + suffix);  // the disk stays small
    ASSERT_EQ(st.rfind("ok ", 0), 0u) << "TXID " << f->MaxTXID << ": " << st;
    long seq = std::stol(st.substr(3));
    EXPECT_GE(seq, prevSeq) << "TXID " << f->MaxTXID;
    prevSeq = seq;
  }
  std::string primary = CheckState(db_);
  ASSERT_EQ(primary.rfind("ok ", 0), 0u) << primary;
  EXPECT_EQ(CheckState(Recover(0)), primary) << "the latest TXID is not the writers' final content";
}

}  // namespace
}  // namespace cmdtest
