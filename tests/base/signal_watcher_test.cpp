#include "base/signal_watcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Each SIGINT or SIGTERM reaches the callback with its count, on the
// watcher's thread, and the process lives on; the destructor joins the
// watcher (a signal sent afterwards stays blocked, not fatal).
TEST(SignalWatcherTest, CountsSignalsAndJoinsOnDestruction) {
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> seen;
  {
    SignalWatcher w([&](int n) {
      std::lock_guard lk(mu);
      seen.push_back(n);
      cv.notify_all();
    });
    for (int sig : {SIGTERM, SIGINT}) {
      // The watcher's thread writes `seen`, so even its size is read under
      // the lock.
      size_t want;
      {
        std::lock_guard lk(mu);
        want = seen.size() + 1;
      }
      ASSERT_EQ(::kill(::getpid(), sig), 0);
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return seen.size() >= want; }));
    }
  }
  // The destructor joined the watcher: nothing else touches `seen` now.
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
}  // namespace base
