#include "base/context.h"
#include "base/file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Records the runs of an after-function and lets the test wait for them.
struct Runs {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  std::thread::id thread;

  // The function shares ownership: it may still be returning when the test
  // ends.
  static std::function<void()> Fn(const std::shared_ptr<Runs>& r) {
    return [r] {
      std::lock_guard lk(r->mu);
      ++r->count;
      r->thread = std::this_thread::get_id();
      r->cv.notify_all();
    };
  }
  bool WaitFor(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return count >= n; });
  }
  int Count() {
    std::lock_guard lk(mu);
    return count;
  }
};

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
  auto runs = std::make_shared<Runs>();
  StopFunc stop = AfterFunc(bg, Runs::Fn(runs));
  EXPECT_TRUE(stop());
}

TEST(ContextTest, CancelAndDeadlineTexts) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(ctx.Err().ok());
  cancel();
  cancel();
  EXPECT_TRUE(ctx.WaitFor(0ms));
  EXPECT_EQ(ctx.Err(), ErrCanceled);
  EXPECT_EQ(ctx.Err().message(), "context canceled");

  auto start = Context::Clock::now();
  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(timed.Deadline());
  EXPECT_GE(*timed.Deadline(), start + 20ms);
  EXPECT_TRUE(timed.Err().ok());
  EXPECT_TRUE(timed.WaitFor(5s));
  EXPECT_GE(Context::Clock::now(), start + 20ms);
  EXPECT_EQ(timed.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(timed.Err().message(), "context deadline exceeded");
  cancel_timed();  // after the deadline: the reason stays
  EXPECT_EQ(timed.Err(), ErrDeadlineExceeded);

  auto [past, cancel_past] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded);
  cancel_past();
}

TEST(ContextTest, ParentEndsChildren) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);

  cancel_child();  // a child never ends its parent
  EXPECT_TRUE(parent.Err().ok());
  EXPECT_EQ(grandchild.Err(), ErrCanceled);

  auto [sibling, cancel_sibling] = WithCancel(parent);
  cancel_parent();
  EXPECT_EQ(sibling.Err(), ErrCanceled);

  // A child of a context that already ended starts ended.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_EQ(late.Err(), ErrCanceled);
}

TEST(ContextTest, DeadlineIsInheritedWithItsReason) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithCancel(parent);
  auto [later, cancel_later] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_TRUE(later.WaitFor(5s));
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(later.Err(), ErrDeadlineExceeded);
}

// A context derived without keeping the intermediate contexts must still
// end with its ancestors.
Context Derive(const Context& parent) { return WithCancel(parent).first; }

TEST(ContextTest, PropagatesThroughDroppedIntermediates) {
  auto [root, cancel] = WithCancel(Context::Background());
  Context leaf = Derive(Derive(Derive(root)));
  cancel();
  EXPECT_EQ(leaf.Err(), ErrCanceled);
}

TEST(ContextTest, AfterFuncRunsOnceOnItsOwnThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto runs = std::make_shared<Runs>();
  StopFunc stop = AfterFunc(ctx, Runs::Fn(runs));
  EXPECT_EQ(runs->Count(), 0);
  cancel();
  cancel();
  ASSERT_TRUE(runs->WaitFor(1));
  EXPECT_NE(runs->thread, std::this_thread::get_id());
  EXPECT_FALSE(stop());  // already started
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs->Count(), 1);
}

TEST(ContextTest, AfterFuncOnEndedContextRunsAtOnce) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 0ms);
  auto runs = std::make_shared<Runs>();
  StopFunc stop = AfterFunc(ctx, Runs::Fn(runs));
  ASSERT_TRUE(runs->WaitFor(1));
  EXPECT_NE(runs->thread, std::this_thread::get_id());
  EXPECT_FALSE(stop());
  cancel();
}

TEST(ContextTest, StopPreventsTheRun) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto runs = std::make_shared<Runs>();
  StopFunc stop = AfterFunc(parent, Runs::Fn(runs));
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop());  // a second stop prevents nothing more
  cancel();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs->Count(), 0);
}

TEST(ContextTest, StopReleasesWhatTheFunctionHolds) {
  // The function owns the last reference to a child context; dropping it
  // from stop() must not deadlock against the parent it unregisters from.
  auto [parent, cancel] = WithCancel(Context::Background());
  auto child = std::make_shared<Context>(WithCancel(parent).first);
  StopFunc stop = AfterFunc(parent, [child] { (void)child->Err(); });
  child.reset();
  EXPECT_TRUE(stop());
  cancel();
}

TEST(ContextTest, ConcurrentCancelsAfterFuncsAndStops) {
  constexpr int kRounds = 50, kThreads = 6, kPerThread = 20;
  for (int round = 0; round < kRounds; ++round) {
    // Plain names, not structured bindings: the threads capture them.
    Context root = Context::Background(), mid = root;
    CancelFunc cancel_root, cancel_mid;
    std::tie(root, cancel_root) = WithCancel(Context::Background());
    std::tie(mid, cancel_mid) = WithCancel(root);
    std::atomic<int> ran{0}, stopped{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kPerThread; ++i) {
          auto [c, cancel_c] = WithCancel(i % 2 ? mid : root);
          StopFunc stop = AfterFunc(c, [&ran] { ran.fetch_add(1); });
          if ((i + t) % 3 == 0 && stop()) stopped.fetch_add(1);
          if (i == kPerThread / 2 && t == 0) cancel_mid();
          if (i == kPerThread / 2 && t == 1) cancel_root();
          if (i % 5 == 0) cancel_c();
        }
      });
    }
    go.store(true);
    for (auto& th : threads) th.join();
    cancel_root();
    // Every registration either ran exactly once or was stopped.
    const int total = kThreads * kPerThread;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ran.load() + stopped.load() < total && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(2ms);
    ASSERT_EQ(ran.load() + stopped.load(), total) << "round " << round;
  }
}

// stop() returns only once a started after-function has returned, so what
// the function uses may go right after; from inside the function it does
// not wait for itself.
TEST(ContextTest, StopWaitsForAStartedAfterFunc) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false}, release{false}, finished{false};
  StopFunc stop = AfterFunc(ctx, [&] {
    started = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  cancel();
  while (!started) std::this_thread::yield();
  std::atomic<bool> finishedWhenStopReturned{false};
  std::thread stopper([&] {
    EXPECT_FALSE(stop());
    finishedWhenStopReturned = finished.load();
  });
  std::this_thread::sleep_for(20ms);  // lets the stopper reach stop() first on most runs
  release = true;
  stopper.join();
  EXPECT_TRUE(finishedWhenStopReturned);

  auto [ctx2, cancel2] = WithCancel(Context::Background());
  auto self = std::make_shared<StopFunc>();
  std::atomic<int> ownStop{-1};
  *self = AfterFunc(ctx2, [&ownStop, self] { ownStop = (*self)() ? 1 : 0; });
  cancel2();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ownStop.load() < 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ownStop.load(), 0);
  *self = nullptr;  // breaks the function's reference to itself
}

int ThreadCount() {
  auto entries = ReadDir("/proc/self/task");
  return entries ? static_cast<int>(entries->size()) : -1;
}

// Deadlines and after-functions share one thread, however many there are.
TEST(ContextTest, DeadlinesAndAfterFuncsCostNoThreadEach) {
  if (ThreadCount() < 0) GTEST_SKIP() << "no /proc/self/task";
  {
    auto warm = WithTimeout(Context::Background(), 1h);
    warm.second();
  }
  const int before = ThreadCount();
  std::vector<CancelFunc> cancels;
  std::vector<StopFunc> stops;
  for (int i = 0; i < 50; ++i) {
    auto [c, cancel] = WithTimeout(Context::Background(), 1h);
    stops.push_back(AfterFunc(c, [] {}));
    cancels.push_back(cancel);
  }
  EXPECT_EQ(ThreadCount(), before);
  for (auto& stop : stops) EXPECT_TRUE(stop());
  for (auto& cancel : cancels) cancel();
}

}  // namespace
}  // namespace base
