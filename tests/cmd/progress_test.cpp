// Progress lines: the recovery command, tarnwell verify and tarnwell restore
// draw one on standard error when it is a terminal (a pseudo-terminal here),
// and nothing at all otherwise; what they print on standard output is the
// same either way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/cmd_testutil.h"

namespace cmdtest {
namespace {

// A snapshot and four level-0 files after it, so that staging and applying
// each take several steps.
class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Catalogue& cat = TheCatalogue();
    testkit::ReplicaBuilder b = cat.Builder(root_);
    const pgf::TXID base = cat.latest - 4;
    std::vector<testkit::FileSpec> files{{9, 1, base, false}};
    for (pgf::TXID t = base + 1; t <= cat.latest; ++t) files.push_back({0, t, t, false});
    for (const testkit::FileSpec& f : files) {
      auto path = b.Write(f);
      ASSERT_TRUE(path) << path.error().message();
    }
  }

  // The same run with standard error a pipe and a terminal.
  std::pair<RunResult, RunResult> PipeAndTerminal(RunSpec spec) const {
    RunResult piped = cmdtest::Run(spec);
    spec.stderrTerminal = true;
    return {piped, cmdtest::Run(spec)};
  }

  ScratchDir scratch_;
  RecoveryDirs dirs_{scratch_};
  const std::string root_ = scratch_.Sub("replica");
};

TEST_F(ProgressTest, RecoveryDrawsProgressOnlyOnATerminal) {
  auto [piped, tty] = PipeAndTerminal(dirs_.Spec({"-source", root_, "-dry-run"}));
  ASSERT_EQ(piped.status, 0) << piped.err;
  ASSERT_EQ(tty.status, 0) << tty.err;
  EXPECT_EQ(ParseRecord(piped)["status"], "validated");
  EXPECT_EQ(tty.out, piped.out) << "the record does not depend on the terminal";
  EXPECT_EQ(piped.err, "") << "nothing extra without a terminal";
  for (const char* want : {"\rstaging: 0 of 5 files", "\rstaging: 5 of 5 files", "\rapplying: 0 of 5 files",
                           "\rapplying: 5 of 5 files", "\rchecking the rebuilt database"}) {
    EXPECT_NE(tty.err.find(want), std::string::npos) << want << " in " << tty.err;
  }
  EXPECT_TRUE(tty.err.ends_with("\r\x1b[K")) << "the line is erased at the end: " << tty.err;

  // A failed run: the line is gone before the error is printed.
  auto [pipedFail, ttyFail] = PipeAndTerminal(dirs_.Spec({"-source", root_, "-dry-run", "-txid", "00000000ffffffff"}));
  EXPECT_EQ(ttyFail.status, 1);
  EXPECT_EQ(ttyFail.out, pipedFail.out);
  EXPECT_TRUE(ttyFail.err.ends_with("\r\x1b[K" + pipedFail.err)) << ttyFail.err;
  dirs_.ExpectNoLeftovers();
}

TEST_F(ProgressTest, VerifyAndRestoreDrawProgressOnATerminal) {
  RunSpec verify = dirs_.Spec({"verify", root_});
  verify.binary = TarnwellPath();
  auto [piped, tty] = PipeAndTerminal(verify);
  ASSERT_EQ(piped.status, 0) << piped.out << piped.err;
  EXPECT_EQ(tty.out, piped.out);
  EXPECT_EQ(piped.err, "");
  EXPECT_NE(tty.err.find("\rverifying: 5 of 5 files"), std::string::npos) << tty.err;
  EXPECT_TRUE(tty.err.ends_with("\r\x1b[K")) << tty.err;

  RunSpec restore = dirs_.Spec({"restore", "-log-level", "warn", root_, dirs_.out + "/piped.db"});
  restore.binary = TarnwellPath();
  RunResult restorePiped = cmdtest::Run(restore);
  EXPECT_EQ(restorePiped.status, 0) << restorePiped.err;
  EXPECT_EQ(restorePiped.err, "");
  restore.args.back() = dirs_.out + "/tty.db";
  restore.stderrTerminal = true;
  RunResult restoreTTY = cmdtest::Run(restore);
  EXPECT_EQ(restoreTTY.status, 0) << restoreTTY.err;
  EXPECT_NE(restoreTTY.err.find("\rrestoring: "), std::string::npos) << restoreTTY.err;
  EXPECT_NE(restoreTTY.err.find(", 5 of 5 files\x1b[K\n"), std::string::npos)
      << "the last line stays: " << restoreTTY.err;
}

}  // namespace
}  // namespace cmdtest
