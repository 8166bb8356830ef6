// Tests of the checks a recovery's options pass before any replica is read.
#include "tarnwell/recovery/recovery_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/assert_ok.h"
#include "base/file.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {
namespace {

using pgf::TXID;

TEST(PrepareRecoveryOptionsTest, OutputPathRules) {
  auto d = base::MkdirTemp("", "recovery-options-*");
  ASSERT_TRUE(d);
  const std::string dir = *d;
  ASSERT_OK(base::WriteFileString(dir + "/file", "x"));
  ASSERT_EQ(::symlink((dir + "/file").c_str(), (dir + "/link").c_str()), 0);

  auto dry = prepareRecoveryOptions({"", 7, true});
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->OutputPath, "");
  EXPECT_EQ(dry->TXID, 7u);

  auto fresh = prepareRecoveryOptions({dir + "/sub/../new.db", 0, false});
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->OutputPath, dir + "/new.db");
  auto deep = prepareRecoveryOptions({dir + "/no/such/dir/new.db", 0, false});
  ASSERT_TRUE(deep) << deep.error().message();

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  auto rel = prepareRecoveryOptions({"some-relative-name.db", 0, false});
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->OutputPath, std::string(cwd) + "/some-relative-name.db");

  for (const char* name : {"file", "link", ""}) {
    auto got = prepareRecoveryOptions({dir + "/" + name, 0, false});
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(), "recovery output already exists: " + base::PathClean(dir + "/" + name));
  }
  (void)base::RemoveAll(dir);
}

}  // namespace
}  // namespace tarnwell
