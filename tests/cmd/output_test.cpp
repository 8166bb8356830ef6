// The output path: whatever already exists there is refused before the
// replica is read and left as it was, and error texts that carry the path
// reach the record with JSON escapes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/assert_ok.h"
#include "base/file.h"
#include "cmd/cmd_testutil.h"

namespace cmdtest {
namespace {

// A replica holding one snapshot of the catalogue's latest state.
class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Catalogue& cat = TheCatalogue();
    testkit::ReplicaBuilder b = cat.Builder(root_);
    snapshot_ = {9, 1, cat.latest, false};
    auto path = b.Write(snapshot_);
    ASSERT_TRUE(path) << path.error().message();
    snapshotBytes_ = ReadBytes(*path);
  }

  ScratchDir scratch_;
  RecoveryDirs dirs_{scratch_};
  const std::string root_ = scratch_.Sub("replica");
  testkit::FileSpec snapshot_;
  std::vector<uint8_t> snapshotBytes_;
};

// Every entry of a directory with what it holds: a file's bytes, a link's
// target, or that it is a directory.
std::vector<std::string> Contents(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : Entries(dir)) {
    const std::string p = dir + "/" + name;
    char target[4096];
    ssize_t n = ::readlink(p.c_str(), target, sizeof target);
    auto st = base::Stat(p);
    if (n >= 0) {
      out.push_back(name + " -> " + std::string(target, static_cast<size_t>(n)));
    } else if (st && st->is_dir) {
      out.push_back(name + "/");
    } else {
      auto data = base::ReadFileString(p);
      out.push_back(name + ": " + (data ? *data : data.error().message()));
    }
  }
  return out;
}

TEST_F(OutputTest, AnythingAtTheOutputPathIsRefusedAndKept) {
  struct Case {
    const char* name;
    std::string file;      // the name in the output directory
    std::string jsonFile;  // the same name as the record writes it
    std::function<void(const std::string&)> create;
    std::string given = "";  // the --output text; empty: the absolute path
    bool dryRun = false;
  };
  auto regular = [](const std::string& p) { WriteBytes(p, {'o', 'l', 'd'}); };
  const std::vector<Case> cases = {
      {"a regular file", "db.sqlite", "db.sqlite", regular},
      {"a directory", "db.sqlite", "db.sqlite", [](const std::string& p) { ASSERT_OK(base::Mkdir(p)); }},
      {"a dangling symbolic link", "db.sqlite", "db.sqlite",
       [](const std::string& p) { ASSERT_EQ(::symlink("nowhere", p.c_str()), 0); }},
      {"a symbolic link to a file", "db.sqlite", "db.sqlite",
       [&](const std::string& p) {
         regular(dirs_.out + "/target");
         ASSERT_EQ(::symlink("target", p.c_str()), 0);
       }},
      {"a relative path", "db.sqlite", "db.sqlite", regular, "out/db.sqlite"},
      {"a dry run", "db.sqlite", "db.sqlite", regular, "", true},
      {"a name that needs escapes", "a\\b\"c&d<e>.sqlite", "a\\\\b\\\"c\\u0026d\\u003ce\\u003e.sqlite", regular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(base::RemoveAll(dirs_.out));
    ASSERT_OK(base::Mkdir(dirs_.out));
    const std::string path = dirs_.out + "/" + c.file;
    c.create(path);
    const std::vector<std::string> before = Contents(dirs_.out);

    std::vector<std::string> args = {"--source", root_, "--output", c.given.empty() ? path : c.given};
    if (c.dryRun) args.push_back("--dry-run");
    RunSpec spec = dirs_.Spec(args);
    spec.cwd = scratch_.path();
    RunResult r = cmdtest::Run(spec);

    const std::string msg = "recovery output already exists: " + path;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, msg + "\n");
    EXPECT_EQ(r.out,
              "{\"version\":1,\"status\":\"failed\",\"requested_txid\":\"\",\"sources\":[],\"rejected\":[],"
              "\"zero_filled_pages\":[],\"error\":\"recovery output already exists: " +
                  dirs_.out + "/" + c.jsonFile + "\"}\n");
    EXPECT_EQ(Contents(dirs_.out), before);
    dirs_.ExpectNoLeftovers();
  }
}

// A lookup of the output path that fails for another reason than a missing
// name is reported as it is, before the replica is read.
TEST_F(OutputTest, OutputBelowARegularFile) {
  WriteBytes(dirs_.out + "/file", {'o', 'l', 'd'});
  const std::string path = dirs_.out + "/file/db.sqlite";
  RunResult r = cmdtest::Run(dirs_.Spec({"--source", root_, "--output", path}));

  const std::string msg = "lstat " + path + ": " + std::strerror(ENOTDIR);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, msg + "\n");
  EXPECT_EQ(r.out,
            "{\"version\":1,\"status\":\"failed\",\"requested_txid\":\"\",\"sources\":[],\"rejected\":[],"
            "\"zero_filled_pages\":[],\"error\":\"" +
                msg + "\"}\n");
  EXPECT_EQ(Contents(dirs_.out), std::vector<std::string>{"file: old"});
  dirs_.ExpectNoLeftovers();
}

// SQLite opens the rebuilt file by URI; characters that mean something in a
// URI must not change which file it opens.
TEST_F(OutputTest, RecoversIntoADirectoryWithURIDelimiters) {
  const std::string dir = scratch_.Sub("out/a b#c%41d?e=f&g");
  const std::string path = dir + "/db.sqlite";
  RunResult r = cmdtest::Run(dirs_.Spec({"--source", root_, "--output", path}));

  EXPECT_EQ(r.status, 0) << r.err;
  Json j = ParseRecord(r);
  EXPECT_EQ(j["status"], "restored");
  EXPECT_EQ(j["integrity"], "ok");
  EXPECT_EQ(j["output_path"], path);
  EXPECT_EQ(j["output_sha256"], testkit::SHA256Of(TheCatalogue().At(snapshot_.maxTXID)));
  EXPECT_EQ(testkit::SHA256Of(ReadBytes(path)), j["output_sha256"]);
  EXPECT_EQ(Entries(dir), std::vector<std::string>{"db.sqlite"});
  dirs_.ExpectNoLeftovers();
}

// A missing output directory passes the option check and fails only when
// the rebuilt database is created there, after the chain was chosen; the
// error carries the path, which the record escapes.
TEST_F(OutputTest, ErrorTextIsEscapedInTheRecord) {
  const std::string dir = dirs_.out + "/no \"such\" & dir\\";
  const std::string jsonDir = dirs_.out + "/no \\\"such\\\" \\u0026 dir\\\\";
  RunResult r = cmdtest::Run(dirs_.Spec({"--source", root_, "--output", dir + "/db.sqlite"}));

  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\"error\":\"open " + jsonDir + "/.orvane-recovery-"), std::string::npos) << r.out;
  Json j = ParseRecord(r);
  const std::string err = j.value("error", "");
  EXPECT_TRUE(err.starts_with("open " + dir + "/.orvane-recovery-")) << err;
  EXPECT_TRUE(err.ends_with(std::string(".sqlite: ") + std::strerror(ENOENT))) << err;
  EXPECT_EQ(r.err, err + "\n");
  EXPECT_EQ(j["sources"], Json::array({Json{{"level", 9},
                                            {"min_txid", "0000000000000001"},
                                            {"max_txid", pgf::TXIDString(snapshot_.maxTXID)},
                                            {"size", snapshotBytes_.size()},
                                            {"sha256", testkit::SHA256Of(snapshotBytes_)}}}));
  EXPECT_FALSE(j.contains("integrity"));
  EXPECT_EQ(Entries(dirs_.out), std::vector<std::string>{});
  dirs_.ExpectNoLeftovers();
}

}  // namespace
}  // namespace cmdtest
