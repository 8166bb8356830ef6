// The test fixture for tests that need a directory or environment variables
// of their own: dir_ is a fresh directory, removed with everything in it
// after the test; SetEnv and UnsetEnv change the environment for the test
// alone and put it back after it. Base is ::testing::Test, or a
// ::testing::TestWithParam<T> for a parameterised suite. A fixture that
// overrides SetUp or TearDown calls this one's too.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"

namespace base {

template <typename Base = ::testing::Test>
class TempDirFixture : public Base {
 protected:
  // `pattern` names the directory as MkdirTemp takes it, under `parent`
  // (the system's temporary directory when empty).
  explicit TempDirFixture(std::string pattern = "test-*", std::string parent = "")
      : pattern_(std::move(pattern)), parent_(std::move(parent)) {}

  void SetUp() override {
    auto d = MkdirTemp(parent_, pattern_);
    ASSERT_TRUE(d.ok()) << d.error().message();
    dir_ = *d;
  }
  void TearDown() override {
    for (const auto& [name, value] : savedEnv_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    savedEnv_.clear();
    if (!dir_.empty()) {
      EXPECT_TRUE(RemoveAll(dir_).ok());
    }
  }

  std::string Path(std::string_view name) const { return PathJoin(dir_, name); }

  void SetEnv(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void UnsetEnv(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

  std::string dir_;

 private:
  void save(const std::string& name) {
    if (savedEnv_.count(name)) return;
    const char* v = ::getenv(name.c_str());
    savedEnv_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }

  std::string pattern_, parent_;
  std::map<std::string, std::optional<std::string>> savedEnv_;
};

using TempDirTest = TempDirFixture<>;

}  // namespace base
