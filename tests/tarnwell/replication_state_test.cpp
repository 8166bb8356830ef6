#include "tarnwell/replication/replication_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/assert_ok.h"
#include "base/file.h"
#include "tarnwell/replication/history.h"

namespace tarnwell {
namespace {

struct Scratch {
  std::string path = *base::MkdirTemp("", "replication-state-test-*");
  ~Scratch() { (void)base::RemoveAll(path); }
};

TEST(ReplicationStateTest, ReadsBackWhatWasWrittenAndRefusesAnythingElse) {
  Scratch dir;
  auto none = ReadReplicationState(dir.path);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  ReplicationState want{"gs://bucket/db \"quoted\" \xe2\x80\xa8", 0x1234, base::SysTimeFromUnixMillis(1700000000123)};
  ASSERT_OK(WriteReplicationState(dir.path, want));
  auto got = ReadReplicationState(dir.path);
  ASSERT_TRUE(got && *got) << (got ? "no record" : got.error().message());
  EXPECT_EQ((*got)->Replica, want.Replica);
  EXPECT_EQ((*got)->ReplicaTXID, want.ReplicaTXID);
  EXPECT_EQ((*got)->LastUploadAt, want.LastUploadAt);
  auto names = base::ReadDir(dir.path);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].name, ReplicationStateFileName);

  const std::string path = dir.path + "/" + ReplicationStateFileName;
  struct Case {
    std::string text, want;
  };
  std::vector<Case> cases = {
      {"", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"replica":"r","replica_txid":"0000000000000001"})", "missing or mistyped members"},
      {R"({"replica":1,"replica_txid":"0000000000000001","last_upload_unix_ms":1})", "missing or mistyped members"},
      {R"({"replica":"r","replica_txid":"xyz","last_upload_unix_ms":1})", "replica_txid"},
      {R"({"replica":"r","replica_txid":"0000000000000001","last_upload_unix_ms":1.5})", "missing or mistyped"},
      {std::string(70000, ' '), "read limit exceeded"},
  };
  for (const Case& c : cases) {
    ASSERT_OK(base::WriteFileString(path, c.text));
    auto r = ReadReplicationState(dir.path);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error();
  }

  ASSERT_OK(RemoveReplicationState(dir.path));
  ASSERT_OK(RemoveReplicationState(dir.path));
  EXPECT_TRUE(base::ReadDir(dir.path)->empty());
  // A directory that does not exist: nothing written, nothing left.
  EXPECT_TRUE(WriteReplicationState(dir.path + "/missing", want));
  EXPECT_TRUE(base::ReadDir(dir.path)->empty());
}

// The local history record: what was written reads back (the earlier
// identities bounded), and a record this code did not write is an error
// rather than a history nobody started.
TEST(LocalHistoryTest, ReadsBackWhatWasWrittenAndRefusesAnythingElse) {
  Scratch dir;
  auto none = ReadLocalHistory(dir.path);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->current, 0u);
  EXPECT_FALSE(none->startNew);

  LocalHistory h;
  h.current = NewHistoryID();
  for (int i = 0; i < 40; ++i) h.previous.push_back(NewHistoryID());
  ASSERT_OK(WriteLocalHistory(dir.path, h));
  auto got = ReadLocalHistory(dir.path);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->current, h.current);
  EXPECT_EQ(got->previous.size(), 16u);
  EXPECT_TRUE(got->Knows(h.previous[15]));
  EXPECT_FALSE(got->Knows(h.previous[16]));
  EXPECT_FALSE(got->Knows(0));
  EXPECT_FALSE(base::Stat(dir.path + "/" + HistoryTempName));

  ASSERT_OK(WriteLocalHistory(dir.path, LocalHistory{0, true, {h.current}}));
  got = ReadLocalHistory(dir.path);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->startNew);
  EXPECT_TRUE(got->Knows(h.current));

  for (const char* bad : {"", "zz\n", "0000000000000000\n", "8000000000000001\n", "0000000000000001\nnew\n"}) {
    ASSERT_OK(base::WriteFileString(dir.path + "/" + HistoryFileName, bad));
    EXPECT_FALSE(ReadLocalHistory(dir.path)) << bad;
  }
}

}  // namespace
}  // namespace tarnwell
