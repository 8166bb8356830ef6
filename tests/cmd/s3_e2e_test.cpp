// tarnwell end to end on s3:// against the S3 test server, as on gs://:
// writers commit while the replicator is killed with SIGKILL and restarted,
// a follower keeps a copy current throughout, restore, ls and verify read
// what was replicated, and compact and retain maintain it. The server checks every request's signature.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/file.h"
#include "cmd/replication_rig.h"
#include "tarnwell/restore/restore.h"

namespace cmdtest {
namespace {

using namespace std::chrono_literals;

class S3EndToEndTest : public ::testing::Test, public ReplicationRig {
 protected:
  void SetUp() override {
    auto s = testkit::S3Server::Start();
    ASSERT_TRUE(s) << s.error();
    s3_ = std::move(*s);
    s3_->CreateBucket(kBucket);
  }
  size_t objects() const { return s3_->ObjectKeys(kBucket).size(); }
  pgf::TXID applied(const std::string& follower) const {
    auto t = tarnwell::ReadTXIDFile(follower);
    return t.ok() ? *t : 0;
  }
};

TEST_F(S3EndToEndTest, ReplicateKilledRestoreAndFollow) {
  InitDB();
  auto writers = StartWriters(3, 300, 4);
  auto rep = StartReplicate();
  ASSERT_TRUE(WaitFor([&] { return objects() > 0; }, 2min));

  const std::string follower = dirs_.out + "/follower.db";
  auto follow = Child::Start(Spec("tarnwell", {"restore", "-follow", "-follow-interval", "50ms", target(), follower}));
  // Killed once the replica has grown since the last start, three times.
  for (int i = 0; i < 3; ++i) {
    const size_t before = objects();
    ASSERT_TRUE(WaitFor([&] { return objects() > before; }, 2min));
    rep->Signal(SIGKILL);
    RunResult killed = rep->Wait();
    EXPECT_EQ(killed.signal, SIGKILL) << killed.err;
    rep = StartReplicate();
  }
  WaitWriters(writers);
  RunResult stopped = Interrupt(rep);
  EXPECT_NE(stopped.err.find("replica=\"s3://replicas/db?endpoint="), std::string::npos) << stopped.err;
  EXPECT_EQ(stopped.err.find(testkit::S3Server::kSecretAccessKey), std::string::npos);

  const std::string want = CheckState(db_);
  ASSERT_TRUE(want.starts_with("ok ")) << want;
  const std::string out = dirs_.out + "/restored.db";
  RunResult restored = cmdtest::Run(Spec("tarnwell", {"restore", target(), out}));
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(CheckState(out), want);

  // "restored TXID <hex> (...)"
  const std::string said = restored.out + restored.err;
  const size_t at = said.find("restored TXID ");
  ASSERT_NE(at, std::string::npos) << said;
  const pgf::TXID last = std::stoull(said.substr(at + 14, 16), nullptr, 16);
  ASSERT_GT(last, 0u);
  ASSERT_TRUE(WaitFor([&] { return applied(follower) == last; }, 2min)) << "follower at " << applied(follower);
  follow->Signal(SIGTERM);
  RunResult followed = follow->Wait();
  EXPECT_EQ(followed.status, 0) << followed.err;
  EXPECT_EQ(CheckState(follower), want);

  for (const char* sub : {"ls", "verify"}) {
    RunResult r = cmdtest::Run(Spec("tarnwell", {sub, target()}));
    EXPECT_EQ(r.status, 0) << sub << ": " << r.out << r.err;
  }
  // The creation time restore reports is the one ls reads from the object's
  // metadata (to the millisecond), not the listing's (to the second).
  const size_t created = said.find("(created ", at);
  ASSERT_NE(created, std::string::npos) << said;
  const std::string createdAt = said.substr(created + 9, said.find(',', created) - created - 9);
  RunResult listed = cmdtest::Run(Spec("tarnwell", {"ls", "-json", target()}));
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"created_at\":\"" + createdAt + "\""), std::string::npos) << createdAt << "\n"
                                                                                        << listed.out;
  // Maintenance on the bucket keeps every state: a compaction into level 1,
  // then the level-0 files it covers retained away.
  RunResult compacted = cmdtest::Run(Spec("tarnwell", {"compact", "-level", "1", target()}));
  ASSERT_EQ(compacted.status, 0) << compacted.err;
  RunResult retained = cmdtest::Run(Spec("tarnwell", {"retain", "-l0", "1ms", target()}));
  ASSERT_EQ(retained.status, 0) << retained.out << retained.err;
  const std::string again = dirs_.out + "/after-maintenance.db";
  RunResult restoredAgain = cmdtest::Run(Spec("tarnwell", {"restore", target(), again}));
  ASSERT_EQ(restoredAgain.status, 0) << restoredAgain.err;
  EXPECT_EQ(CheckState(again), want);

  // The recorded replica reopens at the same store.
  RunResult status = cmdtest::Run(Spec("tarnwell", {"status", db_}));
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("s3://replicas/db?endpoint=http://127.0.0.1:"), std::string::npos) << status.out;
  dirs_.ExpectNoLeftovers();
}

// A store that ignores If-None-Match is refused for good: the shutdown's
// last sync gives up on the refusal at once rather than retrying it until
// the shutdown timeout.
TEST_F(S3EndToEndTest, InterruptedReplicateDoesNotRetryAStoreThatCannotRefuseOverwrites) {
  s3_->SetConditionalWrites(testkit::S3Server::ConditionalWrites::kIgnored);
  InitDB();
  auto rep = StartReplicate({"-shutdown-sync-timeout", "10m"});
  ASSERT_TRUE(WaitFor([&] { return rep->StderrSoFar().find("cannot refuse") != std::string::npos; }, 2min))
      << rep->StderrSoFar();
  rep->Signal(SIGINT);
  RunResult r = rep->Wait(std::chrono::minutes(5));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cannot refuse to replace an object"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("shutdown sync failed, retrying"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("shutdown sync timeout"), std::string::npos) << r.err;
}

// AWS's own JavaScript client reads what `tarnwell replicate` wrote (each
// object with its timestamp metadata) and copies it to another prefix; the
// copy restores to the same state, read by our client.
TEST_F(S3EndToEndTest, AWSClientReadsWhatWeWroteAndWritesWhatWeRead) {
  const std::string dir = std::string(ORVANE_TESTDATA) + "/../s3/conformance";
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  if (!base::Stat(dir + "/node_modules/@aws-sdk/client-s3")) GTEST_SKIP() << "@aws-sdk/client-s3 is not installed";
  InitDB();
  auto writers = StartWriters(2, 100, 6);
  auto rep = StartReplicate();
  WaitWriters(writers);
  Interrupt(rep);
  const std::string want = CheckState(db_);

  RunSpec copy;
  copy.program = "/bin/sh";
  copy.args = {"-c", "exec node \"$0\" \"$@\"", dir + "/copy_replica.js", s3_->endpoint(), kBucket, "db/", "aws/db/"};
  copy.env = Spec("tarnwell", {}).env;
  RunResult copied = cmdtest::Run(copy);
  ASSERT_EQ(copied.status, 0) << copied.out << copied.err;
  EXPECT_EQ(std::stoul(copied.out), s3_->ObjectKeys(kBucket).size() / 2) << copied.out;

  const std::string out = dirs_.out + "/from-aws-copy.db";
  const std::string source = std::string("s3://") + kBucket + "/aws/db?endpoint=" + s3_->endpoint();
  RunResult restored = cmdtest::Run(Spec("tarnwell", {"restore", source, out}));
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(CheckState(out), want);
}

}  // namespace
}  // namespace cmdtest
