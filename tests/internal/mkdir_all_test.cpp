#include "internal/mkdir_all.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/assert_ok.h"
#include "base/temp_dir_test.h"

namespace tarnwell::internal {
namespace {

class MkdirAllTest : public base::TempDirTest {
 protected:
  MkdirAllTest() : base::TempDirTest("mkdirall-*") {}
  void SetUp() override {
    old_ = ::umask(022);
    base::TempDirTest::SetUp();
  }
  void TearDown() override {
    base::TempDirTest::TearDown();
    ::umask(old_);
  }
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  uint32_t ModeOf(const std::string& rel) const {
    auto st = base::Stat(P(rel));
    EXPECT_TRUE(st && st->is_dir) << rel;
    return st ? st->mode : 0;
  }

  mode_t old_ = 0;
};

TEST_F(MkdirAllTest, CreatesMissingParentsWithTheReferenceMode) {
  base::FileStat ref;
  ref.mode = 0750;
  ref.is_dir = true;
  ASSERT_OK(MkdirAll(P("a/b/c"), ref));
  EXPECT_EQ(ModeOf("a"), 0750u);
  EXPECT_EQ(ModeOf("a/b"), 0750u);
  EXPECT_EQ(ModeOf("a/b/c"), 0750u);
}

TEST_F(MkdirAllTest, WithoutReferenceDirectoriesAreOwnerOnly) {
  ASSERT_OK(MkdirAll(P("x/y//"), std::nullopt));
  EXPECT_EQ(ModeOf("x"), 0700u);
  EXPECT_EQ(ModeOf("x/y"), 0700u);
}

TEST_F(MkdirAllTest, ExistingDirectoryIsSuccessAndKeepsItsMode) {
  ASSERT_OK(base::Mkdir(P("keep"), 0755));
  base::FileStat ref;
  ref.mode = 0700;
  EXPECT_OK(MkdirAll(P("keep"), ref));
  EXPECT_EQ(ModeOf("keep"), 0755u);
}

TEST_F(MkdirAllTest, ExistingFileAnywhereOnThePathIsAMkdirPathError) {
  ASSERT_OK(base::Mkdir(P("a"), 0755));
  ASSERT_OK(base::WriteFileString(P("a/b"), "not a directory"));
  for (const std::string& target : {P("a/b"), P("a/b/c")}) {
    base::Error err = MkdirAll(target, std::nullopt);
    ASSERT_TRUE(err) << target;
    EXPECT_EQ(err.message(), "mkdir " + P("a/b") + ": " + std::strerror(ENOTDIR));
    EXPECT_EQ(base::ErrnoOf(err), ENOTDIR);
  }
}

TEST_F(MkdirAllTest, BackslashSeparatesElementsToo) {
  // On this platform a backslash is an ordinary name character, yet a path
  // written with backslashes must still have its parents made first.
  ASSERT_OK(MkdirAll(P("w\\v"), std::nullopt));
  EXPECT_EQ(ModeOf("w"), 0700u);
  EXPECT_EQ(ModeOf("w\\v"), 0700u);
}

TEST_F(MkdirAllTest, ConcurrentCallersAllSucceed) {
  std::vector<base::Error> errs(8);
  {
    std::vector<std::jthread> ts;
    for (size_t i = 0; i < errs.size(); ++i) {
      ts.emplace_back([&, i] { errs[i] = MkdirAll(P("r/s/t/u/v/w"), std::nullopt); });
    }
  }
  for (const auto& e : errs) EXPECT_OK(e) << e.message();
  EXPECT_EQ(ModeOf("r/s/t/u/v/w"), 0700u);
}

TEST_F(MkdirAllTest, OtherCreationFailuresAreReturned) {
  const std::string tooLong(300, 'n');
  base::Error err = MkdirAll(P(tooLong + "/sub"), std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_EQ(base::ErrnoOf(err), ENAMETOOLONG);
  EXPECT_EQ(err.message().rfind("mkdir " + P(tooLong) + ":", 0), 0u) << err.message();
}

}  // namespace
}  // namespace tarnwell::internal
