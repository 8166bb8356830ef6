// Interfering with a recovery while it runs: signals, and a file that
// appears at the output path before publication. Both need a run long enough
// to be caught in the middle, so the replica holds thousands of files: a
// database flipping between two real states, one file per flip.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/file.h"
#include "cmd/cmd_testutil.h"

namespace cmdtest {
namespace {

using pgf::TXID;

constexpr TXID kFlips = 3000;

// A snapshot of the catalogue's next to last state, then level-0 files that
// switch to its last state and back. Built once; runs only read it.
struct FlipReplica {
  ScratchDir dir;
  std::string root;
  testkit::Image final;

  FlipReplica() : root(dir.Sub("replica")) {
    const Catalogue& cat = TheCatalogue();
    const testkit::Image& a = cat.At(cat.latest - 1);
    const testkit::Image& b = cat.At(cat.latest);
    testkit::ReplicaBuilder builder(root, cat.PageSize(), [&](TXID t) -> const testkit::Image& {
      static const testkit::Image empty;
      return t == 0 ? empty : (t % 2 == 1 ? a : b);
    });
    for (TXID t = 1; t <= kFlips; ++t) {
      if (!builder.Write({t == 1 ? 9 : 0, t, t, false})) ADD_FAILURE() << "file " << t;
    }
    final = kFlips % 2 ? a : b;
  }
};

const FlipReplica& TheFlipReplica() {
  static FlipReplica r;
  return r;
}

class InterruptTest : public ::testing::Test {
 public:
  // The phases of a run, seen from outside: the run holds staged copies
  // open (they have no name, so only its descriptors show them), the
  // rebuilt database exists.
  bool Staging() const { return running_ > 0 && HoldsFileIn(running_, dirs_.staging); }
  bool Rebuilding() const {
    for (const std::string& name : Entries(dirs_.out)) {
      if (name.starts_with(".orvane-recovery-") && name.ends_with(".sqlite")) return true;
    }
    return false;
  }

 protected:
  std::unique_ptr<Child> Start() {
    auto child = Child::Start(dirs_.Spec({"--source", replica_.root, "--output", output_}));
    running_ = child ? child->pid() : -1;
    return child;
  }

  // Whether process `pid` has a descriptor open on a file in `dir`, named
  // or not: /proc shows an unnamed file as "<dir>/#<inode> (deleted)".
  static bool HoldsFileIn(pid_t pid, const std::string& dir) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& fd : Entries(fds)) {
      char target[4096];
      const ssize_t n = ::readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)).starts_with(dir + "/")) return true;
    }
    return false;
  }

  const FlipReplica& replica_ = TheFlipReplica();
  ScratchDir scratch_;
  RecoveryDirs dirs_{scratch_};
  const std::string output_ = dirs_.out + "/db.sqlite";
  pid_t running_ = -1;
};

// A signal cancels the run wherever it is: the record says so, the status
// is 1, and neither staged copies nor the rebuilt database stay behind. A
// second signal does not kill the process.
TEST_F(InterruptTest, SignalCancelsAndCleansUp) {
  struct Case {
    const char* name;
    bool (InterruptTest::*phase)() const;
    std::vector<int> signals;
    size_t sources;  // the chain is chosen once staging is over
  };
  const std::vector<Case> cases = {
      {"SIGINT while staging", &InterruptTest::Staging, {SIGINT}, 0},
      {"SIGTERM then SIGINT while rebuilding", &InterruptTest::Rebuilding, {SIGTERM, SIGINT}, kFlips},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = Start();
    ASSERT_TRUE(WaitFor([&] { return (this->*c.phase)() || !child->Running(); }));
    ASSERT_TRUE(child->Running()) << "the run ended before it could be interrupted";
    for (int sig : c.signals) child->Signal(sig);
    RunResult r = child->Wait();

    Json j = ExpectCanceledRun(r);
    EXPECT_EQ(j["requested_txid"], pgf::TXIDString(kFlips));
    EXPECT_EQ(j["sources"].size(), c.sources);
    EXPECT_EQ(j["rejected"], Json::array());
    EXPECT_FALSE(j.contains("output_path"));
    EXPECT_EQ(Entries(dirs_.out), std::vector<std::string>{});
    dirs_.ExpectNoLeftovers();
  }
}

// A run killed outright while it stages (SIGKILL, the OOM killer) runs no
// cleanup at all, yet leaves nothing in the staging directory: its copies
// have no names.
TEST_F(InterruptTest, KilledWhileStagingLeavesNoCopies) {
  auto child = Start();
  ASSERT_TRUE(WaitFor([&] { return Staging() || !child->Running(); }));
  ASSERT_TRUE(child->Running()) << "the run ended before it could be killed";
  child->Signal(SIGKILL);
  RunResult r = child->Wait();
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(Entries(dirs_.out), std::vector<std::string>{});
  dirs_.ExpectNoLeftovers();
}

// With far fewer descriptors than the replica has files, the copies past
// the run's budget are kept by name instead of open, and the run still
// recovers the latest state and removes every copy.
TEST_F(InterruptTest, MoreFilesThanDescriptorsStillRecovers) {
  RunSpec spec = dirs_.Spec({});
  spec.program = "/bin/sh";
  // Both limits, so the command cannot raise its own.
  spec.args = {"-c",   "ulimit -n 64 && exec \"$0\" \"$@\"", BinaryPath(), "--source", replica_.root, "--output",
               output_};
  RunResult r = cmdtest::Run(spec);

  ASSERT_EQ(r.status, 0) << r.err;
  Json j = ParseRecord(r);
  EXPECT_EQ(j["status"], "restored");
  EXPECT_EQ(j["sources"].size(), kFlips);
  EXPECT_EQ(j["output_sha256"], testkit::SHA256Of(replica_.final));
  EXPECT_EQ(testkit::SHA256Of(ReadBytes(output_)), testkit::SHA256Of(replica_.final));
  dirs_.ExpectNoLeftovers();
}

// A file that appears at the output path after the option check is never
// replaced: the link fails and the file keeps its contents.
TEST_F(InterruptTest, OutputCreatedDuringTheRunIsLeftAlone) {
  auto child = Start();
  ASSERT_TRUE(WaitFor([&] { return Rebuilding() || !child->Running(); }));
  ASSERT_TRUE(child->Running()) << "the run ended before the output could be created";
  WriteBytes(output_, {'m', 'i', 'n', 'e'});
  RunResult r = child->Wait();

  EXPECT_EQ(r.status, 1);
  Json j = ParseRecord(r);
  const std::string err = j.value("error", "");
  EXPECT_TRUE(err.starts_with("publish recovered database: link ")) << err;
  EXPECT_TRUE(err.ends_with(" " + output_ + ": " + std::strerror(EEXIST))) << err;
  EXPECT_EQ(r.err, err + "\n");
  EXPECT_EQ(j["status"], "failed");
  EXPECT_FALSE(j.contains("output_path"));
  // Everything up to the link was done.
  EXPECT_EQ(j["recovered_txid"], pgf::TXIDString(kFlips));
  EXPECT_EQ(j["output_sha256"], testkit::SHA256Of(replica_.final));

  EXPECT_EQ(ReadBytes(output_), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
  EXPECT_EQ(Entries(dirs_.out), std::vector<std::string>{"db.sqlite"});
  dirs_.ExpectNoLeftovers();
}

}  // namespace
}  // namespace cmdtest
