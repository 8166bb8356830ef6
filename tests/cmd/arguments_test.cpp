// The arguments every subcommand shares are read alike everywhere: a
// REPLICA argument that names no replica at all, and a bad TXID flag, are
// usage errors (exit status 2) with the same message in every subcommand,
// and nothing is made of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/cmd_testutil.h"

namespace cmdtest {
namespace {

std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

class SharedArgumentsTest : public ::testing::Test {
 protected:
  // Runs tarnwell with `args`; the scratch directory stays as it was.
  RunResult Tarnwell(const std::vector<std::string>& args) {
    RunSpec spec = dirs_.Spec(args);
    spec.program = TarnwellPath();
    RunResult r = cmdtest::Run(spec);
    EXPECT_EQ(Entries(scratch_.path()), (std::vector<std::string>{"out", "staging", "tmp"}));
    EXPECT_EQ(Entries(dirs_.out), std::vector<std::string>{});
    dirs_.ExpectNoLeftovers();
    return r;
  }
  // The subcommands that take a REPLICA, with `replica` in its place.
  std::vector<std::vector<std::string>> ReplicaCommands(const std::string& replica) const {
    const std::string db = scratch_.path() + "/db.sqlite";
    return {
        {"ls", replica},
        {"verify", replica},
        {"restore", replica, dirs_.out + "/restored.db"},
        {"compact", "-level", "1", replica},
        {"retain", "-l0", "5m", replica},
        {"replicate", db, replica},
    };
  }

  ScratchDir scratch_;
  RecoveryDirs dirs_{scratch_};
};

TEST_F(SharedArgumentsTest, AReplicaArgumentThatNamesNoReplicaIsAUsageError) {
  const std::string local = "want file:///PATH or file://localhost/PATH for a path on this machine";
  struct Case {
    std::string replica;
    std::string err;
  } cases[] = {
      {"", "empty path or URL"},
      {"nope://bucket/x", "unsupported replica URL scheme: \"nope\""},
      {"NOPE://bucket/x", "unsupported replica URL scheme: \"nope\""},
      {"file://rep/x", "file replica url names host \"rep\": " + local},
      {"file://me@localhost/x", "file replica url with user information: " + local},
      {"gs://b/p?x=%zz", "parse url \"gs://b/p?x=%zz\": invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& args : ReplicaCommands(c.replica)) {
      SCOPED_TRACE(args[0] + " " + c.replica);
      RunResult r = Tarnwell(args);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "tarnwell " + args[0] + ": replica: " + c.err + "\n");
      EXPECT_EQ(r.out, "");
    }
  }
}

// A local replica that does not exist is no usage error: the readers say so
// and exit 1.
TEST_F(SharedArgumentsTest, AMissingLocalReplicaFailsTheReaders) {
  const std::string missing = scratch_.path() + "/missing";
  for (const std::vector<std::string>& args : ReplicaCommands(missing)) {
    if (args[0] == "replicate") continue;  // creates it
    SCOPED_TRACE(args[0]);
    RunResult r = Tarnwell(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarnwell " + args[0] + ": replica " + missing + " does not exist\n");
  }
}

TEST_F(SharedArgumentsTest, ABadTXIDIsAUsageError) {
  const std::string replica = scratch_.path() + "/replica";
  struct Command {
    std::string flag;
    std::vector<std::string> args;  // before the flag
    std::vector<std::string> rest;  // after it
  } commands[] = {
      {"txid", {"restore"}, {replica, dirs_.out + "/restored.db"}},
      {"txid", {"verify"}, {replica}},
      {"below-txid", {"retain", "-level", "0"}, {replica}},
  };
  for (const std::string value :
       {"zz", "12", "0000000000000000", "0x00000000000000ff", "+00000000000000f", "00000000000000fg", ""}) {
    for (const Command& c : commands) {
      SCOPED_TRACE(c.args[0] + " -" + c.flag + " " + value);
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"-" + c.flag, value});
      args.insert(args.end(), c.rest.begin(), c.rest.end());
      RunResult r = Tarnwell(args);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(FirstLine(r.err), "invalid value \"" + value + "\" for flag -" + c.flag +
                                      ": want a nonzero 16-digit hexadecimal transaction ID");
      // The usage listing follows.
      EXPECT_NE(r.err.find("\nUsage: tarnwell " + c.args[0]), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

}  // namespace
}  // namespace cmdtest
