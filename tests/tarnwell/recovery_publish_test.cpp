// Tests of publishing a rebuilt database under its output path.
#include "tarnwell/recovery/recovery_publish.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/assert_ok.h"
#include "base/context.h"
#include "base/file.h"
#include "base/temp_dir_test.h"
#include "tarnwell/recovery_testutil.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {
namespace {

using recoverytest::Listing;
using recoverytest::Name;
using recoverytest::Slurp;

using base::Context;
using base::Error;

class PublishTest : public base::TempDirTest {
 protected:
  PublishTest() : base::TempDirTest("publish-test-*") {}
  void SetUp() override {
    base::TempDirTest::SetUp();
    source_ = dir_ + "/.orvane-recovery-x.sqlite";
    output_ = dir_ + "/out.db";
    ASSERT_OK(base::WriteFileString(source_, "rebuilt"));
  }

  SyncDirFunc Sync(Error result) {
    return [this, result](const std::string& d) {
      synced.push_back(d);
      return result;
    };
  }

  std::string source_, output_;
  std::vector<std::string> synced;
};

TEST_F(PublishTest, LinksAndFlushesTheDirectory) {
  PublishResult r = publishRecoveryFile(Context::Background(), source_, output_, Sync(Error()));
  EXPECT_TRUE(r.linked);
  EXPECT_OK(r.err) << r.err.message();
  EXPECT_EQ(synced, std::vector<std::string>{dir_});
  EXPECT_EQ(Slurp(output_), "rebuilt");
  // A second name of the same file, so removing the temporary name keeps it.
  ASSERT_OK(base::Remove(source_));
  EXPECT_EQ(Slurp(output_), "rebuilt");
  EXPECT_OK(syncDir(dir_));
  EXPECT_TRUE(base::IsNotExist(syncDir(dir_ + "/missing")));
}

// What is published is the open file that was checked and hashed, not
// whatever its temporary name points to by the time of the link.
TEST_F(PublishTest, LinksTheOpenFileNotItsName) {
  auto held = base::File::OpenRead(source_);
  ASSERT_TRUE(held);
  // The file moved away and another put in its place: the file is linked.
  ASSERT_OK(base::Rename(source_, dir_ + "/moved"));
  ASSERT_OK(base::WriteFileString(source_, "someone else's"));
  PublishResult r = publishRecoveryFile(Context::Background(), *held, output_, Sync(Error()));
  ASSERT_OK(r.err) << r.err.message();
  EXPECT_TRUE(r.linked);
  EXPECT_EQ(Slurp(output_), "rebuilt");

  // Another file renamed over it: the file has no name left to link, and
  // nothing is published.
  ASSERT_OK(base::Remove(output_));
  auto again = base::File::OpenRead(source_);
  ASSERT_TRUE(again);
  ASSERT_OK(base::WriteFileString(dir_ + "/swapped", "a third file"));
  ASSERT_OK(base::Rename(dir_ + "/swapped", source_));
  r = publishRecoveryFile(Context::Background(), *again, output_, Sync(Error()));
  EXPECT_FALSE(r.linked);
  EXPECT_TRUE(r.err.message().starts_with("publish recovered database: ")) << r.err.message();
  EXPECT_FALSE(base::Lstat(output_));
}

TEST_F(PublishTest, NeverReplacesAnExistingOutput) {
  ASSERT_OK(base::WriteFileString(output_, "theirs"));
  PublishResult r = publishRecoveryFile(Context::Background(), source_, output_, Sync(Error()));
  EXPECT_FALSE(r.linked);
  EXPECT_TRUE(r.err.message().starts_with("publish recovered database: ")) << r.err.message();
  EXPECT_TRUE(base::IsExist(r.err));
  EXPECT_EQ(Slurp(output_), "theirs");
  EXPECT_TRUE(synced.empty());

  r = publishRecoveryFile(Context::Background(), source_, dir_ + "/missing/out.db", Sync(Error()));
  EXPECT_FALSE(r.linked);
  EXPECT_TRUE(r.err.message().starts_with("publish recovered database: ")) << r.err.message();
  EXPECT_TRUE(base::IsNotExist(r.err));
}

TEST_F(PublishTest, UnconfirmedDurabilityStillReportsTheLink) {
  const Error boom = Error::New("boom");
  PublishResult r = publishRecoveryFile(Context::Background(), source_, output_, Sync(boom));
  EXPECT_TRUE(r.linked);
  EXPECT_EQ(r.err.message(),
            "recovered database exists at " + output_ + " but publication durability is unconfirmed: boom");
  EXPECT_TRUE(base::Is(r.err, boom));
  EXPECT_EQ(Slurp(output_), "rebuilt");
}

TEST_F(PublishTest, Cancellation) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  PublishResult before = publishRecoveryFile(ctx, source_, output_, Sync(Error()));
  EXPECT_FALSE(before.linked);
  EXPECT_EQ(before.err, base::ErrCanceled);
  EXPECT_FALSE(base::Lstat(output_));

  // Cancelled while the directory is flushed: the link stands and is reported.
  auto [ctx2, cancel2] = base::WithCancel(Context::Background());
  PublishResult after = publishRecoveryFile(ctx2, source_, output_, [&](const std::string&) {
    cancel2();
    return Error();
  });
  EXPECT_TRUE(after.linked);
  EXPECT_EQ(after.err, base::ErrCanceled);
}

}  // namespace
}  // namespace tarnwell
