#include "tarnwell/replication_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"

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
  ASSERT_FALSE(WriteReplicationState(dir.path, want));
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
    ASSERT_FALSE(base::WriteFileString(path, c.text));
    auto r = ReadReplicationState(dir.path);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error();
  }

  ASSERT_FALSE(RemoveReplicationState(dir.path));
  ASSERT_FALSE(RemoveReplicationState(dir.path));
  EXPECT_TRUE(base::ReadDir(dir.path)->empty());
  // A directory that does not exist: nothing written, nothing left.
  EXPECT_TRUE(WriteReplicationState(dir.path + "/missing", want));
  EXPECT_TRUE(base::ReadDir(dir.path)->empty());
}

}  // namespace
}  // namespace tarnwell
