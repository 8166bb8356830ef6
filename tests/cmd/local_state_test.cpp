// tarnwell replicate heals its own local state, with real processes: Python's
// sqlite3 module writes (its own checkpoints included) and checks every state
// it committed; the real command replicates into a directory or the Cloud
// Storage test server. A page-size change between runs is refused with what
// to do, and status does not call it in sync; a damaged newest local file and
// a damaged local file not yet uploaded are named in a warning, the local
// state starts over and the replica's history stays whole. Every TXID of the
// replica is recovered and compared with the states the writer committed.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "base/assert_ok.h"
#include "base/file.h"
#include "cmd/cmd_testutil.h"
#include "cmd/replication_rig.h"
#include "pgf/pgf.h"
#include "testkit/gcs_server.h"

namespace cmdtest {
namespace {

// Transaction i inserts row i and rewrites row i/2, so that every committed
// state is told apart by its content alone; `check` prints "ok N" for a
// database that holds exactly the state after transaction N.
constexpr const char* kWorkload = R"PY(
import sqlite3, sys, time

def payload(row, by):
    return ("%d:%d:" % (row, by)) * (20 + (row * 7 + by) % 90)

cmd, db = sys.argv[1], sys.argv[2]
if cmd == "init":
    c = sqlite3.connect(db, isolation_level=None)
    c.execute("PRAGMA page_size=4096")
    c.execute("PRAGMA journal_mode=WAL")
    c.execute("CREATE TABLE t(seq INTEGER PRIMARY KEY, v TEXT)")
    c.execute("CREATE TABLE meta(id INTEGER PRIMARY KEY, n INTEGER)")
    c.execute("INSERT INTO meta VALUES (1, 0)")
elif cmd == "write":
    first, count, pause = int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]) / 1000
    c = sqlite3.connect(db, timeout=120, isolation_level=None)
    for i in range(first, first + count):
        c.execute("BEGIN IMMEDIATE")
        c.execute("INSERT INTO t VALUES (?, ?)", (i, payload(i, i)))
        c.execute("UPDATE t SET v = ? WHERE seq = ?", (payload(i // 2, i), i // 2))
        c.execute("UPDATE meta SET n = ? WHERE id = 1", (i,))
        c.execute("COMMIT")
        time.sleep(pause)
elif cmd == "pagesize":
    c = sqlite3.connect(db, timeout=120, isolation_level=None)
    c.execute("PRAGMA journal_mode=DELETE")
    c.execute("PRAGMA page_size=" + sys.argv[3])
    c.execute("VACUUM")
    c.execute("PRAGMA journal_mode=WAL")
    print(c.execute("PRAGMA page_size").fetchone()[0])
elif cmd == "copy":
    # The database as it is, in pages of another size, at a new path.
    c = sqlite3.connect(sys.argv[3], isolation_level=None)
    c.execute("PRAGMA page_size=" + sys.argv[4])
    c.execute("ATTACH ? AS old", (db,))
    c.execute("CREATE TABLE t(seq INTEGER PRIMARY KEY, v TEXT)")
    c.execute("CREATE TABLE meta(id INTEGER PRIMARY KEY, n INTEGER)")
    c.execute("INSERT INTO t SELECT * FROM old.t")
    c.execute("INSERT INTO meta SELECT * FROM old.meta")
    c.execute("DETACH old")
    c.execute("PRAGMA journal_mode=WAL")
elif cmd == "check":
    c = sqlite3.connect("file:" + db + "?mode=ro", uri=True)
    ic = c.execute("PRAGMA integrity_check").fetchone()[0]
    if ic != "ok":
        sys.exit(print("integrity: " + ic))
    n = c.execute("SELECT n FROM meta").fetchone()[0]
    rows = dict(c.execute("SELECT seq, v FROM t"))
    if sorted(rows) != list(range(1, n + 1)):
        sys.exit(print("rows are not 1..%d" % n))
    for row, v in rows.items():
        by = max([i for i in (2 * row, 2 * row + 1) if i <= n] or [row])
        if v != payload(row, by):
            sys.exit(print("row %d is not the state after %d" % (row, n)))
    print("ok %d" % n)
)PY";

class LocalStateTest : public ::testing::Test, public ReplicationRig {
 protected:
  void SetUp() override {
    script_ = scratch_.path() + "/workload.py";
    const std::string text = kWorkload;
    WriteBytes(script_, std::vector<uint8_t>(text.begin(), text.end()));
    ASSERT_EQ(Python({"init", db_}).status, 0);
  }

  RunResult Python(std::vector<std::string> args) {
    RunSpec s;
    s.binary = "/usr/bin/python3";
    s.args = {script_};
    s.args.insert(s.args.end(), args.begin(), args.end());
    return cmdtest::Run(s);
  }
  void Write(int first, int count, int pauseMs = 5) {
    RunResult r = Python({"write", db_, std::to_string(first), std::to_string(count), std::to_string(pauseMs)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string Check(const std::string& path) { return Python({"check", path}).out; }
  RunResult Tarnwell(std::vector<std::string> args) { return cmdtest::Run(Spec("tarnwell", std::move(args))); }

  std::vector<pgf::TXID> TXIDs(const std::vector<std::string>& names) {
    std::vector<pgf::TXID> out;
    for (const std::string& n : names) {
      if (auto r = pgf::ParseFilename(n)) out.push_back(r->MaxTXID);
    }
    return out;
  }
  std::vector<pgf::TXID> ReplicaTXIDs() {
    if (!server_) return TXIDs(Entries(replica_ + "/pgf/0"));
    std::vector<std::string> names;
    const std::string prefix = "db/pgf/0/";
    for (const std::string& n : server_->ObjectNames(kBucket)) {
      if (n.rfind(prefix, 0) == 0) names.push_back(n.substr(prefix.size()));
    }
    return TXIDs(names);
  }
  std::vector<pgf::TXID> LocalTXIDs() { return TXIDs(Entries(meta_ + "/pgf/0")); }
  // Waits until the replica holds the newest local TXID.
  void WaitUploaded() {
    ASSERT_TRUE(WaitFor([&] {
      auto l = LocalTXIDs(), r = ReplicaTXIDs();
      return !l.empty() && !r.empty() && r.back() == l.back();
    }));
  }

  // Waits until the replica's newest TXID holds the state after
  // transaction n: everything written so far is captured and uploaded.
  void WaitReplicated(int n) {
    ASSERT_TRUE(WaitFor([&] {
      WaitUploaded();
      return Check(Recover(0)) == "ok " + std::to_string(n) + "\n";
    }));
  }

  // Flips a byte of a local level-0 file: the first page's frame, which
  // every reader of the file decodes first.
  std::string Damage(pgf::TXID txid) {
    std::string path = meta_ + "/pgf/0/" + pgf::FormatFilename(txid, txid);
    std::vector<uint8_t> b = ReadBytes(path);
    EXPECT_GT(b.size(), size_t{pgf::HeaderSize + pgf::PageHeaderSize + 1});
    b[pgf::HeaderSize + pgf::PageHeaderSize] ^= 0x40;
    WriteBytes(path, b);
    return path;
  }

  // The replica's TXIDs are 1..n, each recovers to a state the writer
  // committed, in commit order, and the newest to the database's own unless
  // the database has moved on without the replica.
  void ExpectEveryTXIDCommitted(bool latestIsPrimary = true) {
    std::vector<pgf::TXID> txids = ReplicaTXIDs();
    ASSERT_FALSE(txids.empty());
    for (size_t i = 0; i < txids.size(); ++i) ASSERT_EQ(txids[i], i + 1) << "the replica's history has a gap";
    long prev = -1;
    for (pgf::TXID t : txids) {
      std::string st = Check(Recover(t));
      ASSERT_EQ(st.rfind("ok ", 0), 0u) << "TXID " << t << ": " << st;
      long n = std::stol(st.substr(3));
      EXPECT_GE(n, prev) << "TXID " << t;
      prev = n;
    }
    if (!latestIsPrimary) return;
    std::string primary = Check(db_);
    ASSERT_EQ(primary.rfind("ok ", 0), 0u) << primary;
    EXPECT_EQ(Check(Recover(0)), primary) << "the latest TXID is not the database's content";
  }

  // After a local file was damaged: the writer goes on from transaction
  // `next`, the run ends cleanly with the warning `msg` that names the file,
  // and the replica's history is whole. The run's standard error.
  std::string WriteOnAfterDamage(std::unique_ptr<Child>& rep, const std::string& damaged, int next,
                                 const std::string& msg) {
    Write(next, 30);
    WaitUploaded();
    const std::string err = Interrupt(rep).err;
    size_t at = err.find("msg=\"" + msg + "\"");
    EXPECT_NE(at, std::string::npos) << err;
    if (at != std::string::npos) {
      size_t bol = err.rfind('\n', at) + 1;
      std::string line = err.substr(bol, err.find('\n', at) - bol);
      EXPECT_NE(line.find("level=WARN "), std::string::npos) << line;
      EXPECT_NE(line.find(damaged), std::string::npos) << line;
    }
    ExpectEveryTXIDCommitted();
    return err;
  }

  std::string script_;
};

// The engine's checkpoints stay out of the way: the newest file is always
// one captured from log frames, which the next cycle reads back.
const std::vector<std::string> kNoCheckpoints{"-min-checkpoint-pages", "1000000"};

TEST_F(LocalStateTest, PageSizeChangeBetweenRunsIsRefusedWithWhatToDo) {
  auto rep = StartReplicate();
  Write(1, 80);
  WaitUploaded();
  Interrupt(rep);
  const std::vector<pgf::TXID> before = ReplicaTXIDs();

  RunResult ps = Python({"pagesize", db_, "8192"});
  ASSERT_EQ(ps.out, "8192\n") << ps.err;
  Write(81, 20);

  RunResult st = Tarnwell({"status", "-json", db_});
  ASSERT_EQ(st.status, 0) << st.err;
  Json j = ParseRecord(st);
  EXPECT_FALSE(j["in_sync"].get<bool>()) << st.out;
  EXPECT_NE(j.value("problem", "").find("page size 8192"), std::string::npos) << st.out;
  // Nor when the newest local file cannot tell its page size: the database
  // and the replica still disagree.
  const pgf::TXID newestLocal = LocalTXIDs().back();
  WriteBytes(meta_ + "/pgf/0/" + pgf::FormatFilename(newestLocal, newestLocal), {});
  st = Tarnwell({"status", "-json", db_});
  ASSERT_EQ(st.status, 0) << st.err;
  j = ParseRecord(st);
  EXPECT_FALSE(j["in_sync"].get<bool>()) << st.out;
  EXPECT_NE(j.value("problem", "").find("page size 8192"), std::string::npos) << st.out;

  auto refused = [&] {
    auto r = StartReplicate();
    RunResult res = r->Wait(std::chrono::minutes(3));
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_NE(res.err.find("database page size 8192 differs from the replica's history (page size 4096"),
              std::string::npos)
        << res.err;
    EXPECT_NE(res.err.find("replicate into another replica location"), std::string::npos) << res.err;
    EXPECT_EQ(ReplicaTXIDs(), before) << "a refused run wrote into the replica";
  };
  refused();
  // Discarding the local state changes nothing: the replica is the history.
  ASSERT_EQ(Tarnwell({"reset", db_}).status, 0);
  refused();
  ExpectEveryTXIDCommitted(/*latestIsPrimary=*/false);
  EXPECT_EQ(Check(Recover(0)), "ok 80\n");

  // What the error says to do: another location starts a new history.
  replica_ = scratch_.path() + "/replica-8192";
  rep = StartReplicate();
  Write(101, 40);
  WaitUploaded();
  Interrupt(rep);
  ExpectEveryTXIDCommitted();
  st = Tarnwell({"status", "-json", db_});
  EXPECT_TRUE(ParseRecord(st)["in_sync"].get<bool>()) << st.out;
}

// The same change by a file moved over the database under a running
// process: replication stops with the error instead of retrying it forever.
TEST_F(LocalStateTest, DatabaseReplacedByOneOfAnotherPageSizeStopsReplication) {
  auto rep = StartReplicate();
  Write(1, 40);
  // Every commit of the old file is in the replica: any TXID after this
  // could only come from the new one.
  WaitReplicated(40);
  const std::vector<pgf::TXID> before = ReplicaTXIDs();
  const std::string copy = scratch_.path() + "/copy.db";
  ASSERT_EQ(Python({"copy", db_, copy, "8192"}).status, 0);
  // As an operator restores a copy: the old log goes with the old file.
  ASSERT_OK(base::Rename(copy, db_));
  (void)base::Remove(db_ + "-wal");
  (void)base::Remove(db_ + "-shm");
  RunResult r = rep->Wait(std::chrono::minutes(3));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("database page size 8192 differs from the replica's history (page size 4096"), std::string::npos)
      << r.err;
  EXPECT_EQ(ReplicaTXIDs(), before) << "pages of another size reached the replica";
  ExpectEveryTXIDCommitted(/*latestIsPrimary=*/false);
}

TEST_F(LocalStateTest, DamagedNewestLocalFileIsNamedAndTheLocalStateStartsOver) {
  auto rep = StartReplicate(kNoCheckpoints);
  Write(1, 60);
  WaitReplicated(60);
  const pgf::TXID newest = LocalTXIDs().back();
  const std::string damaged = Damage(newest);
  // The running process continues from the log it watched and never reads
  // the file again; one started anew reads it through to learn where it
  // stands, and must not stop there.
  rep->Signal(SIGKILL);
  rep->Wait();
  rep = StartReplicate(kNoCheckpoints);
  std::string err =
      WriteOnAfterDamage(rep, damaged, 61, "local state does not continue the replica, starting over with a snapshot");
  EXPECT_NE(err.find("verify pgf file " + damaged + ": pgf file corrupted"), std::string::npos) << err;
  EXPECT_GT(ReplicaTXIDs().back(), newest);
}

// Other damage to the newest local file than a flipped byte, found by a
// process started anew: each is named in a warning and the local state
// starts over, the replica's history whole.
TEST_F(LocalStateTest, NewestLocalFileTruncatedEmptiedReplacedIsNamedAndStartedOver) {
  struct Case {
    const char* name;
    // The file's path, and the bytes of a newest local file of an earlier case.
    std::function<void(const std::string& path, const std::vector<uint8_t>& earlier)> damage;
    // Whether the warning names the file: a directory is no file the local
    // state lists, and is gone with the reset all the same.
    bool named = true;
  };
  const std::vector<Case> cases = {
      {"truncated",
       [](const std::string& p, const std::vector<uint8_t>&) {
         std::vector<uint8_t> b = ReadBytes(p);
         b.resize(b.size() / 2);
         WriteBytes(p, b);
       }},
      {"empty", [](const std::string& p, const std::vector<uint8_t>&) { WriteBytes(p, {}); }},
      {"directory",
       [](const std::string& p, const std::vector<uint8_t>&) {
         ASSERT_OK(base::Remove(p));
         ASSERT_OK(base::Mkdir(p));
       },
       false},
      {"an earlier file", [](const std::string& p, const std::vector<uint8_t>& earlier) { WriteBytes(p, earlier); }},
  };
  int next = 1;
  std::vector<uint8_t> earlier;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rep = StartReplicate(kNoCheckpoints);
    Write(next, 40);
    next += 40;
    WaitReplicated(next - 1);
    const pgf::TXID newest = LocalTXIDs().back();
    const std::string path = meta_ + "/pgf/0/" + pgf::FormatFilename(newest, newest);
    rep->Signal(SIGKILL);
    rep->Wait();
    const std::vector<uint8_t> bytes = ReadBytes(path);
    c.damage(path, earlier);
    if (earlier.empty()) earlier = bytes;
    rep = StartReplicate(kNoCheckpoints);
    WriteOnAfterDamage(rep, c.named ? path : "", next,
                       "local state does not continue the replica, starting over with a snapshot");
    next += 30;
    if (HasFailure()) return;
  }
}

TEST_F(LocalStateTest, DamagedFileNotYetUploadedIsNamedAndUploadsGoOn) {
  auto s = testkit::GCSServer::Start();
  ASSERT_TRUE(s) << s.error();
  server_ = std::move(*s);
  server_->CreateBucket(kBucket);
  auto rep = StartReplicate(kNoCheckpoints);
  Write(1, 30);
  WaitReplicated(30);
  const pgf::TXID uploaded = ReplicaTXIDs().back();

  // Uploads fail while more files are captured, and one waiting is damaged
  // before the service is back: not the first, which the client may hold
  // staged while it retries, but the next, which it has not read yet.
  server_->FailNext(1000000, 503, testkit::GCSServer::Op::kUpload);
  Write(31, 60, 20);
  ASSERT_TRUE(WaitFor([&] { return LocalTXIDs().back() >= uploaded + 3; }));
  const std::string damaged = Damage(uploaded + 2);
  ASSERT_EQ(ReplicaTXIDs().back(), uploaded) << "uploaded while the service failed";
  server_->ClearFaults();

  ASSERT_TRUE(WaitFor([&] { return rep->StderrSoFar().find("auto-recovery complete") != std::string::npos; }))
      << rep->StderrSoFar();
  std::string err = WriteOnAfterDamage(rep, damaged, 91, "auto-recovery enabled, resetting local state");
  EXPECT_NE(err.find(" path=" + damaged + " "), std::string::npos) << err;
  EXPECT_NE(err.find("verify pgf file " + damaged + ": pgf file corrupted"), std::string::npos) << err;
  // The TXIDs from the damaged one on get no state of their own in the
  // replica: the operator is told which, and the snapshot after holds their
  // changes (the replica's newest TXID is the database's content).
  size_t at =
      err.find("msg=\"local files the replica does not hold are dropped; the next snapshot holds their changes\"");
  ASSERT_NE(at, std::string::npos) << err;
  const std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_NE(line.find(" first=" + pgf::TXIDString(uploaded + 2) + " "), std::string::npos) << line;
}

}  // namespace
}  // namespace cmdtest
