#include "internal/dir_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/assert_ok.h"
#include "base/file.h"
#include "base/temp_dir_test.h"

namespace tarnwell::internal {
namespace {

using namespace std::chrono_literals;
using Clock = base::Context::Clock;

class DirWatchTest : public base::TempDirTest {
 protected:
  DirWatchTest() : base::TempDirTest("dirwatch-*") {}
};

#if defined(__linux__)

// Entries added with the suffix, by creation, rename or hard link, wake the
// watch, also when they came before the Wait; others leave it to its deadline.
TEST_F(DirWatchTest, WakesForAddedEntriesWithTheSuffix) {
  auto watch = DirWatch::Open(dir_, ".pgf");
  ASSERT_TRUE(watch);
  const base::Context ctx = base::Context::Background();
  EXPECT_FALSE(watch->Wait(ctx, Clock::now()));

  ASSERT_OK(base::WriteFileString(Path("a.pgf.123.tmp"), "x"));  // a temporary: no wake-up
  EXPECT_FALSE(watch->Wait(ctx, Clock::now() + 10ms));
  ASSERT_OK(base::Rename(Path("a.pgf.123.tmp"), Path("a.pgf")));
  EXPECT_TRUE(watch->Wait(ctx, Clock::now() + 60s));
  EXPECT_FALSE(watch->Wait(ctx, Clock::now()));  // taken

  ASSERT_OK(base::Link(Path("a.pgf"), Path("b.pgf")));
  EXPECT_TRUE(watch->Wait(ctx, Clock::now() + 60s));

  std::jthread writer([&] {
    std::this_thread::sleep_for(50ms);
    (void)base::WriteFileString(Path("c.pgf"), "x");
  });
  EXPECT_TRUE(watch->Wait(ctx, Clock::now() + 60s));
}

// Ending the context ends a wait whose deadline is far off.
TEST_F(DirWatchTest, ContextEndsTheWait) {
  auto watch = DirWatch::Open(dir_, ".pgf");
  ASSERT_TRUE(watch);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  EXPECT_FALSE(watch->Wait(ctx, Clock::now() + 1h));
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(watch->Wait(ctx, Clock::now() + 1h));  // already ended
}

#endif

TEST_F(DirWatchTest, MissingDirectoryHasNoWatch) { EXPECT_FALSE(DirWatch::Open(Path("missing"), ".pgf")); }

}  // namespace
}  // namespace tarnwell::internal
