// tarnwell compact and tarnwell retain end to end. A replica made by
// `tarnwell replicate` from writer processes, in a directory and on the Cloud
// Storage test server, is compacted level by level (the first compaction
// beside the running replicator) up to a snapshot, then thinned by each
// retention mode. After every step the latest TXID recovers to the writers'
// final content, the TXIDs that should stay recoverable recover, `tarnwell
// verify` passes and nothing is left behind; a dry run deletes nothing and
// lists exactly what the real run then deletes. Bad flags and replicas that
// fail validation are refused with nothing changed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "base/assert_ok.h"
#include "base/file.h"
#include "base/format.h"
#include "cmd/backend.h"
#include "cmd/cmd_testutil.h"
#include "cmd/replication_rig.h"
#include "pgf/pgf.h"
#include "testkit/gcs_server.h"

namespace cmdtest {
namespace {

using pgf::TXID;
using namespace std::chrono_literals;

std::string Hex(TXID t) { return pgf::TXIDString(t); }

// A replica file as these tests name it: "<level> <min>-<max>.pgf".
std::string FileName(int level, TXID min, TXID max) {
  return std::to_string(level) + " " + Hex(min) + "-" + Hex(max) + ".pgf";
}

TXID MaxOf(const std::string& name) {
  auto r = pgf::ParseFilename(name.substr(name.find(' ') + 1));
  EXPECT_TRUE(r.ok()) << name;
  return r.ok() ? r->MaxTXID : 0;
}

// The files a compact or retain run printed after `verb` ("compacted into",
// "deleted", "would delete"), as FileNames.
std::vector<std::string> Printed(const std::string& out, const std::string& verb) {
  const std::regex line(verb + " level ([0-9]) ([0-9a-f]{16})-([0-9a-f]{16}) \\([0-9]+ bytes\\)");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1].str() + " " + (*it)[2].str() + "-" + (*it)[3].str() + ".pgf");
  }
  return names;
}

// Runs against a replica in a directory or in the test server's bucket.
class MaintenanceCmdTest : public ::testing::TestWithParam<Backend>, public ReplicationRig {
 protected:
  void SetUp() override {
    auto s = StartBackendServer(GetParam(), kBucket);
    ASSERT_OK(s);
    server_ = std::move(*s);
  }

  // tarnwell with `args` and the replica.
  RunSpec TarnwellSpec(std::vector<std::string> args) const {
    args.push_back(target());
    return Spec("tarnwell", args);
  }
  RunResult Tarnwell(std::vector<std::string> args) const { return cmdtest::Run(TarnwellSpec(std::move(args))); }

  // Every object under the replica's levels, temporary files included.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (int level = 0; level <= 9; ++level) {
      const std::string dir = "pgf/" + std::to_string(level);
      std::vector<std::string> names;
      if (server_) {
        for (const std::string& n : server_->ObjectNames(kBucket)) {
          if (n.rfind("db/" + dir + "/", 0) == 0) names.push_back(n.substr(dir.size() + 4));
        }
      } else {
        names = Entries(replica_ + "/" + dir);
      }
      for (const std::string& n : names) {
        // Level 0's published files only: the live replicator's upload in
        // flight has a temporary beside them. Above, anything counts.
        if (level == 0 && !pgf::ParseFilename(n).ok()) continue;
        out.push_back(std::to_string(level) + " " + n);
      }
    }
    return out;
  }
  std::vector<std::string> Level(int level) const {
    std::vector<std::string> out = Files();
    std::erase_if(out, [&](const std::string& f) { return f.rfind(std::to_string(level) + " ", 0) != 0; });
    return out;
  }

  // One compaction into `level`: the new file, or "" when there was nothing
  // to compact. The file is all that the run added to the replica.
  std::string Compact(int level) {
    // Levels 1-9: level 0 may grow meanwhile when the replicator runs.
    auto upper = [&] {
      std::vector<std::string> files = Files();
      std::erase_if(files, [](const std::string& f) { return f.rfind("0 ", 0) == 0; });
      return files;
    };
    std::vector<std::string> want = upper();
    RunResult r = Tarnwell({"compact", "-level", std::to_string(level)});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> made = Printed(r.out, "compacted into");
    if (made.empty()) {
      EXPECT_EQ(r.out, base::Format("nothing to compact into level %d\n", level));
    } else {
      EXPECT_EQ(made.size(), 1u) << r.out;
      EXPECT_EQ(made[0].substr(0, 2), std::to_string(level) + " ");
      want.push_back(made[0]);
      std::ranges::sort(want);
    }
    EXPECT_EQ(upper(), want);
    return made.empty() ? "" : made[0];
  }

  // A dry run, then the real run, of `retain` with `flags`. The dry run
  // deletes nothing and lists what the real run then deletes, which is
  // exactly what goes from the replica; returns the deleted files.
  std::vector<std::string> Retain(std::vector<std::string> flags) {
    const std::vector<std::string> before = Files();
    std::vector<std::string> args = {"retain", "-dry-run"};
    args.insert(args.end(), flags.begin(), flags.end());
    RunResult dry = Tarnwell(args);
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(Files(), before) << "the dry run deleted files";
    const std::vector<std::string> listed = Printed(dry.out, "would delete");
    EXPECT_NE(dry.out.find(base::Format("dry run: would delete %d files", static_cast<int64_t>(listed.size()))),
              std::string::npos)
        << dry.out;

    args.erase(args.begin() + 1);
    RunResult real = Tarnwell(args);
    EXPECT_EQ(real.status, 0) << real.err;
    const std::vector<std::string> deleted = Printed(real.out, "deleted");
    EXPECT_EQ(deleted, listed);
    EXPECT_NE(("\n" + real.out).find(base::Format("\ndeleted %d files", static_cast<int64_t>(deleted.size()))),
              std::string::npos)
        << real.out;
    std::vector<std::string> left = before;
    std::erase_if(left, [&](const std::string& f) { return std::ranges::count(deleted, f) > 0; });
    EXPECT_EQ(Files(), left);
    // Both runs name the restore points the deletion takes away.
    lost_ = Lost(real.out, "restore points no longer reachable: ");
    EXPECT_EQ(Lost(dry.out, "restore points that would become unreachable: "), lost_);
    return deleted;
  }
  static std::string Lost(const std::string& out, const std::string& head) {
    const size_t at = out.find(head);
    if (at == std::string::npos) return "(no line)";
    return out.substr(at + head.size(), out.find('\n', at) - at - head.size());
  }
  // What the last Retain said it made unreachable.
  std::string lost_;

  // The latest TXID recovers to the writers' final content, each of `txids`
  // to a state the writers passed through (in order), every file passes
  // verify, and no run left anything behind.
  void ExpectRecovers(std::vector<TXID> txids) {
    EXPECT_EQ(CheckState(Recover(0)), primary_) << "the latest TXID is not the writers' final content";
    std::ranges::sort(txids);
    long prevSeq = -1;
    for (TXID t : txids) {
      const std::string st = CheckState(Recover(t));
      ASSERT_EQ(st.rfind("ok ", 0), 0u) << "TXID " << Hex(t) << ": " << st;
      const long seq = std::stol(st.substr(3));
      EXPECT_GE(seq, prevSeq) << "TXID " << Hex(t);
      prevSeq = seq;
    }
    RunResult v = Tarnwell({"verify"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    dirs_.ExpectNoLeftovers();
  }

  // Copies a file of the replica into level 9 as if it had been written two
  // hours ago: a snapshot that snapshot retention may delete.
  void AddOldSnapshot(const std::string& file) {
    const std::string name = file.substr(file.find(' ') + 1);
    const std::string from = "pgf/" + file.substr(0, file.find(' ')) + "/" + name, to = "pgf/9/" + name;
    const auto twoHoursAgo = std::chrono::system_clock::now() - 2h;
    if (server_) {
      auto obj = server_->GetObject(kBucket, "db/" + from);
      ASSERT_TRUE(obj.has_value()) << from;
      server_->PutObject(kBucket, "db/" + to, *obj->data, {}, twoHoursAgo);
    } else {
      WriteBytes(replica_ + "/" + to, ReadBytes(replica_ + "/" + from));
      ASSERT_OK(base::Chtimes(replica_ + "/" + to, twoHoursAgo, twoHoursAgo));
    }
  }

  std::string primary_;
};

TEST_P(MaintenanceCmdTest, CompactToASnapshotThenRetainInEveryMode) {
  const bool cloud = GetParam() != Backend::kDirectory;
  InitDB();
  auto rep = StartReplicate();
  // Batches of writers, each waited for until level 0 has grown, so that
  // level 0 holds several files on either side of the first compaction
  // however few capture cycles a batch takes.
  auto batch = [&](int writers, int txns, int seed) {
    const size_t before = Level(0).size();
    auto ws = StartWriters(writers, txns, seed);
    WaitWriters(ws);
    ASSERT_TRUE(WaitFor([&] { return Level(0).size() > before; }, 2min));
  };
  batch(2, 150, 11);
  // The first compaction runs beside the live replicator and a writer.
  auto writing = StartWriters(1, 100, 12);
  const std::string first = Compact(1);
  ASSERT_FALSE(first.empty());
  const TXID a = MaxOf(first);
  EXPECT_EQ(first, FileName(1, 1, a));
  WaitWriters(writing);
  batch(1, 60, 13);
  batch(1, 60, 14);
  Interrupt(rep);
  primary_ = CheckState(db_);
  ASSERT_EQ(primary_.rfind("ok ", 0), 0u) << primary_;

  // Level 1: the rest of level 0 in a second file.
  const std::string second = Compact(1);
  const TXID n = MaxOf(second);
  ASSERT_EQ(second, FileName(1, a + 1, n));
  ASSERT_EQ(Level(0).back(), FileName(0, n, n));
  EXPECT_EQ(Compact(1), "");
  ExpectRecovers({a, a + 1, (a + n) / 2});

  if (cloud) {
    // Interrupted while its inputs are stalled: no file, nothing left over.
    const std::vector<std::string> before = Files();
    server_->StallDownloadsAfter(100);
    auto child = Child::Start(TarnwellSpec({"compact", "-level", "2"}));
    ASSERT_TRUE(WaitFor([&] { return server_->StalledDownloads() > 0; }));
    child->Signal(SIGINT);
    RunResult r = child->Wait();
    server_->ClearFaults();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tarnwell compact: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("context canceled"), std::string::npos) << r.err;
    EXPECT_EQ(Files(), before);
    dirs_.ExpectNoLeftovers();
  }

  // Level 2 takes both level-1 files.
  EXPECT_EQ(Compact(2), FileName(2, 1, n));
  EXPECT_EQ(Compact(2), "");
  ExpectRecovers({a, n - 1});

  // Below a TXID: level 0 up to a goes, level 1 stands in for it.
  std::vector<std::string> want = Level(0);
  std::erase_if(want, [&](const std::string& f) { return MaxOf(f) > a; });
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(Retain({"-level", "0", "-below-txid", Hex(a + 1)}), want);
  ExpectRecovers({a, a + 1, n - 1});
  // Level 1 ends at a: the states level 0 held before it are gone, a stays.
  std::vector<std::pair<TXID, TXID>> gone;
  int64_t goneN = 0;
  for (const std::string& f : want) {
    if (MaxOf(f) == a) continue;
    ++goneN;
    if (!gone.empty() && gone.back().second + 1 == MaxOf(f)) {
      gone.back().second = MaxOf(f);
    } else {
      gone.push_back({MaxOf(f), MaxOf(f)});
    }
  }
  ASSERT_FALSE(gone.empty());
  std::string goneText;
  for (auto [from, to] : gone) {
    goneText += (goneText.empty() ? "" : ", ") + Hex(from) + (from == to ? "" : "-" + Hex(to));
  }
  EXPECT_EQ(lost_, goneText + base::Format(" (%d)", goneN));

  // Level 0 by age: all of it is older than a millisecond and level 1
  // reaches its end, so everything but the newest file goes.
  want = Level(0);
  want.pop_back();
  ASSERT_FALSE(want.empty());
  if (cloud) {
    // Full validation deletes level 0 in whole units of a level-1 file's
    // range: the last unit holds the level's newest file, which stays, so
    // the whole unit waits.
    EXPECT_EQ(Retain({"-l0", "1ms", "-full-validation"}), std::vector<std::string>{});
    EXPECT_EQ(lost_, "none");
  }
  EXPECT_EQ(Retain({"-l0", "1ms"}), want);
  EXPECT_EQ(Level(0), std::vector<std::string>{FileName(0, n, n)});
  ExpectRecovers({a});

  // Up the levels to a snapshot of the whole history, beside an older one.
  for (int level = 3; level <= 9; ++level) EXPECT_EQ(Compact(level), FileName(level, 1, n));
  EXPECT_EQ(Compact(9), "");
  AddOldSnapshot(first);
  // The old snapshot is the base of the last hour's restore points: it
  // stays. Once the newer one is older than the cutoff too, that one is.
  std::vector<std::string> snapshots = {"-snapshots", "1h"};
  if (!cloud) snapshots.push_back("-full-validation");
  EXPECT_EQ(Retain(snapshots), std::vector<std::string>{});
  EXPECT_EQ(Level(9), (std::vector<std::string>{FileName(9, 1, a), FileName(9, 1, n)}));
  snapshots[1] = "1ms";
  EXPECT_EQ(Retain(snapshots), std::vector<std::string>{FileName(9, 1, a)});
  EXPECT_EQ(Level(9), std::vector<std::string>{FileName(9, 1, n)});
  ExpectRecovers({a});
}

INSTANTIATE_TEST_SUITE_P(Replicas, MaintenanceCmdTest, AllBackends(), BackendTestName);

// Level 9 holds snapshots: compacting into it when it already holds one
// merges that snapshot with the level-8 files after it (one that overlaps
// it included) into a new snapshot, never a file that starts past TXID 1.
TEST(CompactSnapshotCmdTest, IntoALevel9ThatHoldsSnapshots) {
  ScratchDir scratch;
  RecoveryDirs dirs(scratch);
  const std::string root = scratch.Sub("replica");
  testkit::ReplicaBuilder b = TheCatalogue().Builder(root);
  ASSERT_TRUE(b.Write({9, 1, 5, false, true}).ok());
  ASSERT_TRUE(b.Write({8, 4, 8, false, true}).ok());
  ASSERT_TRUE(b.Write({8, 9, 12, false, true}).ok());
  auto compact = [&] { return cmdtest::Run(dirs.BuiltSpec("tarnwell", {"compact", "-level", "9", root}, "")); };
  RunResult r = compact();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Printed(r.out, "compacted into"), std::vector<std::string>{FileName(9, 1, 12)}) << r.out;
  EXPECT_EQ(Entries(root + "/pgf/9"),
            (std::vector<std::string>{FileName(9, 1, 5).substr(2), FileName(9, 1, 12).substr(2)}));
  r = compact();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "nothing to compact into level 9\n");
  // The new snapshot alone recovers what the files it merged recover.
  RunResult whole =
      cmdtest::Run(dirs.Spec({"-source", root, "-output", dirs.out + "/whole.db", "-txid", Hex(12), "-dry-run"}));
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  for (const std::string& f : {FileName(9, 1, 5), FileName(8, 4, 8), FileName(8, 9, 12)}) {
    ASSERT_OK(base::Remove(root + "/pgf/" + f.substr(0, 1) + "/" + f.substr(2)));
  }
  RunResult alone =
      cmdtest::Run(dirs.Spec({"-source", root, "-output", dirs.out + "/alone.db", "-txid", Hex(12), "-dry-run"}));
  ASSERT_EQ(alone.status, 0) << alone.out << alone.err;
  EXPECT_EQ(ParseRecord(alone)["output_sha256"], ParseRecord(whole)["output_sha256"]);
  // Level-8 files past the snapshot that do not continue it are a gap: an
  // error that names it, and nothing written.
  ASSERT_TRUE(b.Write({8, 20, 24, false, true}).ok());
  r = compact();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tarnwell compact: gap after TXID " + Hex(12) +
                       ": the newest snapshot ends there and the next file of level 8 starts at TXID " + Hex(20) +
                       "\n");
  EXPECT_EQ(Entries(root + "/pgf/9"), std::vector<std::string>{FileName(9, 1, 12).substr(2)});
  dirs.ExpectNoLeftovers();
}

// Flags that do not make one run, and replicas a run fails on: exit 2 for
// the flags, 1 for the failures, a clear message, and the replica unchanged.
TEST(MaintenanceCmdRefusalTest, BadFlagsAndFailingReplicasChangeNothing) {
  ScratchDir scratch;
  RecoveryDirs dirs(scratch);
  const std::string root = scratch.Sub("replica");
  testkit::ReplicaBuilder b = TheCatalogue().Builder(root);
  for (TXID t = 1; t <= 12; ++t) ASSERT_TRUE(b.Write({0, t, t, false, true}).ok());
  ASSERT_TRUE(b.Write({1, 1, 10, false, true}).ok());
  auto tree = [&] {
    std::vector<std::string> out;
    for (const std::string& level : Entries(root + "/pgf")) {
      for (const std::string& f : Entries(root + "/pgf/" + level)) out.push_back(level + "/" + f);
    }
    return out;
  };
  const std::vector<std::string> stored = tree();
  const std::string missing = scratch.path() + "/nowhere";
  const std::string txid = Hex(11);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole first line of standard error
  } cases[] = {
      {{"compact", root}, 2, "tarnwell compact: -level is required"},
      {{"compact", "-level", "0", root}, 2, "tarnwell compact: -level must be between 1 and 9"},
      {{"compact", "-level", "10", root}, 2, "tarnwell compact: -level must be between 1 and 9"},
      {{"compact", "-level", "one", root}, 2, "invalid value \"one\" for flag -level: parse error"},
      {{"compact", "-level", "1"}, 2, "tarnwell compact: expected one REPLICA argument"},
      {{"compact", "-level", "1", root, root}, 2, "tarnwell compact: expected one REPLICA argument"},
      {{"compact", "-level", "1", "-log-level", "loud", root},
       2,
       "tarnwell compact: invalid -log-level \"loud\": want trace, debug, info, warn or error"},
      {{"compact", "-level", "1", missing}, 1, "tarnwell compact: replica " + missing + " does not exist"},
      {{"retain", root},
       2,
       "tarnwell retain: want one of -snapshots, -keep-snapshots, -level with -below-txid, or -l0"},
      {{"retain", "-keep-snapshots", "0", root},
       2,
       "tarnwell retain: -keep-snapshots must be at least 1 (the newest snapshot always stays)"},
      {{"retain", "-keep-snapshots", "2", "-snapshots", "1h", root},
       2,
       "tarnwell retain: -snapshots, -keep-snapshots, -level with -below-txid and -l0 are separate runs: give one"},
      {{"retain", "-snapshots", "1h", "-l0", "5m", root},
       2,
       "tarnwell retain: -snapshots, -keep-snapshots, -level with -below-txid and -l0 are separate runs: give one"},
      {{"retain", "-l0", "5m", "-level", "0", "-below-txid", txid, root},
       2,
       "tarnwell retain: -snapshots, -keep-snapshots, -level with -below-txid and -l0 are separate runs: give one"},
      {{"retain", "-below-txid", txid, root}, 2, "tarnwell retain: -below-txid needs -level"},
      {{"retain", "-level", "0", root}, 2, "tarnwell retain: -level needs -below-txid"},
      {{"retain", "-level", "9", "-below-txid", txid, root},
       2,
       "tarnwell retain: -level must be between 0 and 8 (snapshots have -snapshots)"},
      {{"retain", "-level", "0", "-below-txid", "b", root},
       2,
       "invalid value \"b\" for flag -below-txid: want a nonzero 16-digit hexadecimal transaction ID"},
      {{"retain", "-level", "0", "-below-txid", Hex(0), root},
       2,
       "invalid value \"" + Hex(0) + "\" for flag -below-txid: want a nonzero 16-digit hexadecimal transaction ID"},
      {{"retain", "-snapshots", "a day", root}, 2, "invalid value \"a day\" for flag -snapshots: parse error"},
      {{"retain", "-snapshots", "-1h", root}, 2, "tarnwell retain: -snapshots must not be negative"},
      {{"retain", "-l0", "0s", root}, 2, "tarnwell retain: -l0 must be positive"},
      {{"retain", "-l0", "5m", "-log-level", "loud", root},
       2,
       "tarnwell retain: invalid -log-level \"loud\": want trace, debug, info, warn or error"},
      {{"retain", "-l0", "5m"}, 2, "tarnwell retain: expected one REPLICA argument"},
      {{"retain", "-l0", "5m", missing}, 1, "tarnwell retain: replica " + missing + " does not exist"},
  };
  for (const Case& c : cases) {
    RunSpec spec = dirs.Spec(c.args);
    spec.program = TarnwellPath();
    RunResult r = cmdtest::Run(spec);
    const std::string line = r.err.substr(0, r.err.find('\n'));
    EXPECT_EQ(r.status, c.status) << line;
    EXPECT_EQ(line, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tree(), stored);
  }

  // Replicas a run fails on: a damaged file deletes nothing and compacts
  // into nothing, in a dry run as in a real one.
  std::string damaged = root + "/pgf/1/" + Hex(1) + "-" + Hex(10) + ".pgf";
  std::vector<uint8_t> bytes = ReadBytes(damaged);
  bytes[bytes.size() / 2] ^= 0x20;
  ASSERT_OK(base::Remove(damaged));
  WriteBytes(damaged, bytes);
  damaged = root + "/pgf/0/" + Hex(12) + "-" + Hex(12) + ".pgf";
  bytes = ReadBytes(damaged);
  bytes[bytes.size() / 2] ^= 0x20;
  ASSERT_OK(base::Remove(damaged));
  WriteBytes(damaged, bytes);
  struct Failure {
    std::vector<std::string> args;
    std::string err;  // part of standard error
  } failures[] = {
      {{"retain", "-level", "0", "-below-txid", txid, root}, "invalid retention object level 1 "},
      {{"retain", "-dry-run", "-level", "0", "-below-txid", txid, root}, "invalid retention object level 1 "},
      {{"retain", "-l0", "1ms", root}, "invalid retention object level 1 "},
      {{"compact", "-level", "1", root}, "tarnwell compact: write pgf file: "},
  };
  for (const Failure& f : failures) {
    RunSpec spec = dirs.Spec(f.args);
    spec.program = TarnwellPath();
    RunResult r = cmdtest::Run(spec);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(f.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tree(), stored);
  }
  dirs.ExpectNoLeftovers();

  RunSpec help = dirs.Spec({"-h"});
  help.program = TarnwellPath();
  RunResult top = cmdtest::Run(help);
  EXPECT_EQ(top.status, 0);
  for (const char* sub : {"compact", "retain"}) {
    SCOPED_TRACE(sub);
    EXPECT_NE(top.err.find(std::string("\n\t") + sub + " "), std::string::npos) << top.err;
    help.args = {sub, "-h"};
    RunResult r = cmdtest::Run(help);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(std::string("Usage: tarnwell ") + sub), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-log-level"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace cmdtest
