// A test fixture with a fresh directory of its own, removed after the test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/file.h"

namespace base {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = MkdirTemp("", "base-test-*");
    ASSERT_TRUE(d.ok()) << d.error().message();
    dir_ = *d;
  }
  void TearDown() override {
    if (!dir_.empty()) {
      EXPECT_TRUE(RemoveAll(dir_).ok());
    }
  }
  std::string Path(std::string_view name) const { return PathJoin(dir_, name); }

  std::string dir_;
};

}  // namespace base
