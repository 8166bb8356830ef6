// The command's frame through the real binary: option syntax, the order of
// the checks, the version record, source selection and the record printed
// once the engine has run. Every case states the exact standard output,
// standard error and exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/file.h"
#include "cmd/cmd_testutil.h"

namespace cmdtest {
namespace {

const std::string kUsage =
    "Usage of orvane-sqlite-recover:\n"
    "  -dry-run\n"
    "    \tvalidate a reconstruction without publishing a database\n"
    "  -output string\n"
    "    \tnew SQLite file; existing paths are never overwritten\n"
    "  -source string\n"
    "    \tlocal replica directory or gs:// replica URL\n"
    "  -txid string\n"
    "    \texact hexadecimal transaction ID; defaults to latest\n"
    "  -version\n"
    "    \tprint recovery protocol version\n";

// What a parse error prints: the message, the usage listing, the message.
std::string ParseError(const std::string& msg) { return msg + "\n" + kUsage + msg + "\n"; }
const std::string kHelp = kUsage + "flag: help requested\n";
const std::string kPositional = "unexpected positional arguments\n";
const std::string kSourceRequired = "--source is required\n";
const std::string kBadTXID = "--txid must be a nonzero 16-digit hexadecimal transaction ID\n";
const std::string kNoPGF = "--source must contain an pgf directory\n";
const std::string kScheme = "unsupported recovery source scheme; use a local directory or gs://\n";
const std::string kVersion = "{\"recovery_protocol\":1}\n";

// The record of an engine run that failed before its inventory finished.
std::string EarlyRecord(const std::string& requested, const std::string& err) {
  return "{\"version\":1,\"status\":\"failed\",\"requested_txid\":\"" + requested +
         "\",\"sources\":[],\"rejected\":[],\"zero_filled_pages\":[],\"error\":\"" + err + "\"}\n";
}

struct Case {
  const char* name;
  std::vector<std::string> args;  // "$D" stands for the scratch directory
  std::string out;
  std::string err;
  int status;
  std::string cwd = "";  // relative to the scratch directory
};

// Replica directories the cases point at:
//   empty/pgf        an empty replica
//   nopgf/           no pgf directory
//   pgffile/pgf      pgf is a regular file
//   pgflink/pgf      a symbolic link to empty/pgf (followed)
//   dangling/pgf     a symbolic link to nothing
//   sub/rel/pgf      an empty replica reached as "rel" from sub/
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.Sub("empty/pgf");
    scratch_.Sub("nopgf");
    WriteBytes(scratch_.path() + "/pgffile/pgf", {'x'});
    scratch_.Sub("pgflink");
    ASSERT_EQ(::symlink("../empty/pgf", (scratch_.path() + "/pgflink/pgf").c_str()), 0);
    scratch_.Sub("dangling");
    ASSERT_EQ(::symlink("../nowhere", (scratch_.path() + "/dangling/pgf").c_str()), 0);
    scratch_.Sub("sub/rel/pgf");
  }

  RunResult RunCase(const Case& c, const std::string& stdoutFile = "", bool readerGone = false) {
    RecoveryDirs dirs(scratch_);
    std::vector<std::string> args;
    for (std::string a : c.args) {
      for (size_t at; (at = a.find("$D")) != std::string::npos;) a.replace(at, 2, scratch_.path());
      args.push_back(a);
    }
    RunSpec spec = dirs.Spec(args);
    spec.cwd = base::PathJoin(scratch_.path(), c.cwd);
    spec.stdoutFile = stdoutFile;
    spec.stdoutReaderGone = readerGone;
    RunResult r = cmdtest::Run(spec);
    dirs.ExpectNoLeftovers();
    return r;
  }

  ScratchDir scratch_;
};

TEST_F(CommandLineTest, EveryOutcomeBeforeAndAroundTheEngine) {
  const std::string noOutput = "recovery output path required";
  const std::string noTx = "transaction not available";
  const std::vector<Case> cases = {
      // Parse errors.
      {"unknown option", {"--bogus"}, "", ParseError("flag provided but not defined: -bogus"), 1},
      {"unknown option with a value",
       {"-bogus=1", "--source", "$D/empty"},
       "",
       ParseError("flag provided but not defined: -bogus"),
       1},
      {"three dashes", {"---source=x"}, "", ParseError("bad flag syntax: ---source=x"), 1},
      {"name starting with an equals sign", {"-=x"}, "", ParseError("bad flag syntax: -=x"), 1},
      {"string option at the end", {"--dry-run", "--source"}, "", ParseError("flag needs an argument: -source"), 1},
      {"bad boolean",
       {"--dry-run=maybe"},
       "",
       ParseError("invalid boolean value \"maybe\" for -dry-run: parse error"),
       1},
      {"bad boolean is quoted with escapes",
       {"-version=a\"b\\"},
       "",
       ParseError("invalid boolean value \"a\\\"b\\\\\" for -version: parse error"),
       1},
      {"parse error before the version",
       {"--version", "--nope"},
       "",
       ParseError("flag provided but not defined: -nope"),
       1},
      // Help.
      {"-h", {"-h"}, "", kHelp, 1},
      {"-help", {"-help"}, "", kHelp, 1},
      {"--help", {"--help"}, "", kHelp, 1},
      {"--h after other options", {"--source", "$D/empty", "--h"}, "", kHelp, 1},
      // Positional arguments, reported before anything else.
      {"a bare word", {"extra"}, "", kPositional, 1},
      {"checked before the version", {"--version", "--source", "x", "extra"}, "", kPositional, 1},
      {"a boolean never takes the next argument", {"--dry-run", "false", "--source", "$D/empty"}, "", kPositional, 1},
      {"after --", {"--", "--version"}, "", kPositional, 1},
      {"a lone dash", {"--version", "-"}, "", kPositional, 1},
      {"checked before the txid", {"--txid", "zz", "--source", "$D/empty", "x"}, "", kPositional, 1},
      // The version record; no other option is examined.
      {"version", {"--version"}, kVersion, "", 0},
      {"version ignores a bad txid", {"--version", "--txid", "zz"}, kVersion, "", 0},
      {"version ignores the source", {"-version=T", "-source=GS://bucket/db"}, kVersion, "", 0},
      {"version set to false", {"--version=false"}, "", kSourceRequired, 1},
      {"last version wins", {"--version", "--version=0", "--source="}, "", kSourceRequired, 1},
      // The source.
      {"no source", {}, "", kSourceRequired, 1},
      {"empty source", {"--source="}, "", kSourceRequired, 1},
      {"last source wins", {"--source", "$D/empty", "--source="}, "", kSourceRequired, 1},
      {"source required before the txid is checked", {"--txid", "zz"}, "", kSourceRequired, 1},
      // The txid is checked before the source is looked at.
      {"zero txid", {"--source", "$D/missing", "--txid", "0000000000000000"}, "", kBadTXID, 1},
      {"short txid", {"--source", "$D/missing", "--txid", "1"}, "", kBadTXID, 1},
      {"txid with 0x", {"--source", "$D/missing", "--txid", "0x00000000000000ff"}, "", kBadTXID, 1},
      {"txid not hex", {"--source", "$D/missing", "--txid", "00000000000000fg"}, "", kBadTXID, 1},
      {"txid with a sign", {"--source", "$D/missing", "--txid=+00000000000000f"}, "", kBadTXID, 1},
      {"upper-case txid passes on to the source",
       {"--source", "$D/missing", "--txid", "00000000000000FF"},
       "",
       kNoPGF,
       1},
      // Source selection.
      // Only a local directory or gs:// as written; every other URL has one message.
      {"upper-case GS is no cloud URL", {"--source", "GS://bucket/db"}, "", kScheme, 1},
      {"s3", {"--source", "s3://bucket/db"}, "", kScheme, 1},
      {"a scheme no client serves", {"--source", "nope://bucket/db"}, "", kScheme, 1},
      {"file URL", {"--source", "file://$D/empty"}, "", kScheme, 1},
      {"file URL naming another host", {"--source", "file://rep/x"}, "", kScheme, 1},
      // An empty txid is the latest: the engine runs.
      {"empty txid is the latest",
       {"--txid=", "--source", "$D/empty", "--dry-run"},
       EarlyRecord("0000000000000000", noTx),
       noTx + "\n",
       1},
      {"URL registry error",
       {"--source", "gs://b/p?x=%zz"},
       "",
       "parse url \"gs://b/p?x=%zz\": invalid URL escape \"%zz\"\n",
       1},
      {"missing directory", {"--source", "$D/missing"}, "", kNoPGF, 1},
      {"directory without pgf", {"--source", "$D/nopgf", "--dry-run"}, "", kNoPGF, 1},
      {"pgf is a regular file", {"--source", "$D/pgffile", "--dry-run"}, "", kNoPGF, 1},
      {"pgf links to nothing", {"--source", "$D/dangling", "--dry-run"}, "", kNoPGF, 1},
      {"a string option takes a dash-led value", {"--source", "--dry-run"}, "", kNoPGF, 1},
      {"relative source from the wrong directory", {"--source", "rel", "--dry-run"}, "", kNoPGF, 1},
      // The engine runs: one record on standard output, its error on standard error.
      {"relative source resolved against the working directory",
       {"--source", "rel", "--dry-run"},
       EarlyRecord("0000000000000000", noTx),
       noTx + "\n",
       1,
       "sub"},
      {"pgf reached through a link",
       {"-source", "$D/pgflink", "-dry-run"},
       EarlyRecord("0000000000000000", noTx),
       noTx + "\n",
       1},
      {"neither output nor dry run", {"--source", "$D/empty"}, EarlyRecord("", noOutput), noOutput + "\n", 1},
      {"last dry-run wins",
       {"--dry-run", "--dry-run=false", "--source", "$D/empty"},
       EarlyRecord("", noOutput),
       noOutput + "\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunCase(c);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// When standard output cannot be written, the write error is what the
// command reports, also in place of an engine error.
TEST_F(CommandLineTest, FailedWriteOfTheRecord) {
  const std::string full = "write /dev/stdout: " + std::string(std::strerror(ENOSPC)) + "\n";
  const std::vector<Case> cases = {
      {"the version record", {"--version"}, "", full, 1},
      {"the record of a failed run", {"--source", "$D/empty"}, "", full, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunCase(c, "/dev/full");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
  // The reader of standard output has gone: the same, not death by SIGPIPE.
  const std::string gone = "write /dev/stdout: " + std::string(std::strerror(EPIPE)) + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + std::string(", reader gone"));
    RunResult r = RunCase(c, "", true);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, gone);
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
}  // namespace cmdtest
