// VerifyReplica on replicas built from a real SQLite history: which levels
// count as inconsistent (never the snapshot level, whose files all start at
// TXID 1), and that it writes nothing.
#include "tarnwell/replica/replica_verify.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/assert_ok.h"
#include "base/file.h"
#include "file/replica_client.h"
#include "tarnwell/recovery/validated_pgf.h"
#include "testkit/replica_builder.h"

namespace tarnwell {
namespace {

using testkit::FileSpec;

class ReplicaVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MkdirTemp("", "replica-verify-*");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_ = *dir;
    auto h = testkit::History::Create(dir_ + "/history.db");
    ASSERT_TRUE(h) << h.error().message();
    history_ = std::move(*h);
    ASSERT_OK(history_->Tx("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"));
    for (int i = 0; i < 11; ++i) {
      ASSERT_OK(history_->Tx("INSERT INTO t(v) VALUES (printf('%.*c', 3000, 'x'))"));
    }
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // A fresh replica holding `files`.
  std::shared_ptr<ReplicaClient> Replica(const std::string& name, const std::vector<FileSpec>& files) {
    const std::string root = dir_ + "/" + name;
    testkit::ReplicaBuilder b(root, history_->pageSize(),
                              [this](TXID t) -> const testkit::Image& { return history_->images()[t]; });
    for (const FileSpec& f : files) {
      auto path = b.Write(f);
      EXPECT_TRUE(path) << path.error().message();
    }
    return file::NewReplicaClient(root);
  }

  std::string dir_;
  std::unique_ptr<testkit::History> history_;
};

constexpr uint64_t kA = 0xaaa, kB = 0xbbb, kStart = pgf::NodeIDStartBit;

TEST_F(ReplicaVerifyTest, LevelConsistency) {
  struct Case {
    const char* name;
    std::vector<FileSpec> files;
    std::vector<std::string> levelErrors;  // "<level>: <start of the reason>"
    uint64_t newestHistory = 0;
  };
  const std::vector<Case> cases = {
      {"snapshots overlap by design; the other levels run on",
       {{9, 1, 4}, {9, 1, 8}, {1, 5, 8}, {1, 9, 12}, {0, 9, 9}, {0, 10, 10}, {0, 11, 12}},
       {}},
      {"an overlap in level 1", {{9, 1, 4}, {1, 5, 8}, {1, 7, 10}}, {"1: TXID overlap detected"}},
      {"a gap in level 0 and one in level 2",
       {{9, 1, 4}, {2, 5, 6}, {2, 8, 9}, {0, 5, 5}, {0, 7, 7}},
       {"0: TXID gap detected", "2: TXID gap detected"}},
      // Histories: files without one agree with any; another history may
      // follow only with the file that starts it.
      {"a new history started by its snapshot, files without one around",
       {{9, 1, 4, false, false, kA},
        {0, 5, 5, false, false, kA},
        {0, 6, 6, false, false, kB | kStart},
        {0, 7, 7, false, false, kB},
        {0, 8, 8},
        {0, 9, 9, false, false, kB}},
       {},
       kB},
      {"two databases interleaved in level 0 and merged into level 1",
       {{9, 1, 4, false, false, kA | kStart},
        {1, 5, 6, false, false, kA},
        {1, 7, 8, false, false, kB},
        {0, 5, 5, false, false, kA},
        {0, 6, 6, false, false, kB},
        {0, 7, 7, false, false, kA}},
       {"0: 0000000000000005-0000000000000005.pgf (history 0000000000000aaa) is followed by "
        "0000000000000006-0000000000000006.pgf of another history, 0000000000000bbb",
        "0: 0000000000000006-0000000000000006.pgf (history 0000000000000bbb) is followed by",
        "1: 0000000000000005-0000000000000006.pgf (history 0000000000000aaa) is followed by"},
       kB},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto report = VerifyReplica(Context::Background(), *Replica("case-" + std::to_string(i), c.files), {});
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->Damaged.empty());
    EXPECT_EQ(report->FilesChecked, static_cast<int64_t>(c.files.size()));
    std::vector<std::string> got;
    for (const LevelError& e : report->LevelErrors) got.push_back(std::to_string(e.Level) + ": " + e.Reason);
    ASSERT_EQ(got.size(), c.levelErrors.size()) << ::testing::PrintToString(got);
    for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].rfind(c.levelErrors[k], 0), 0u) << got[k];
    EXPECT_EQ(report->OK(), c.levelErrors.empty());
    EXPECT_EQ(report->NewestHistory, c.newestHistory);
  }
}

// Nothing of a verification goes to the temporary directory: a directory
// that does not exist is no obstacle, and no file is called damaged for it.
TEST_F(ReplicaVerifyTest, WritesNothing) {
  auto client = Replica("replica", {{9, 1, 4}, {0, 5, 5}, {0, 6, 6}});
  const char* old = ::getenv(kTempDirEnv);
  const std::string saved = old ? old : "";
  ::setenv(kTempDirEnv, (dir_ + "/no-such-dir").c_str(), 1);
  auto report = VerifyReplica(Context::Background(), *client, {});
  if (old) {
    ::setenv(kTempDirEnv, saved.c_str(), 1);
  } else {
    ::unsetenv(kTempDirEnv);
  }
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->OK());
  EXPECT_EQ(report->FilesChecked, 3);
}

}  // namespace
}  // namespace tarnwell
