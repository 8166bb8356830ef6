#include "pgf/worker_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pgf {
namespace {

// Each slot holds an input the owner wrote and the output a worker made of
// it; the work varies in length so that workers finish out of order.
uint64_t Mix(uint64_t v) {
  for (uint64_t k = 0; k < (v % 7) * 200; ++k) v = v * 6364136223846793005u + 1442695040888963407u;
  return v;
}

struct Shape {
  size_t slots, take;
  int threads;
};

// Results come back in the order they were published, whatever the shape;
// a wait on fewer than `take` slots must still get them worked on. An owner
// that helps works on slots beside the workers, or alone when there are
// none.
TEST(WorkerRing, ResultsComeBackInPublishOrder) {
  for (const bool helping : {false, true}) {
    for (const Shape s :
         {Shape{8, 3, 4}, Shape{4, 16, 2}, Shape{1, 1, 1}, Shape{32, 1, 7}, Shape{5, 5, 3}, Shape{6, 2, 0}}) {
      if (s.threads == 0 && !helping) continue;
      SCOPED_TRACE(testing::Message() << s.slots << " slots, take " << s.take << ", " << s.threads << " threads"
                                      << (helping ? ", helping" : ""));
      std::vector<uint64_t> in(s.slots), out(s.slots);
      auto work = [&](size_t slot) { out[slot] = Mix(in[slot]); };
      WorkerRing ring(s.slots, s.take, s.threads, [&] { return work; });
      auto oldest = [&] { return helping ? ring.OldestHelping(work) : ring.Oldest(); };
      constexpr uint64_t kItems = 2000;
      uint64_t next = 0;
      for (uint64_t i = 0; i < kItems; ++i) {
        if (ring.Full()) {
          const size_t slot = oldest();
          ASSERT_EQ(out[slot], Mix(next++));
          ring.Pop();
        }
        in[ring.Next()] = i;
        ring.Publish();
        // Now and then the owner waits on a ring that is not full.
        if (i % 97 == 0) {
          ASSERT_EQ(out[oldest()], Mix(next++));
          ring.Pop();
        }
      }
      while (!ring.Empty()) {
        ASSERT_EQ(out[oldest()], Mix(next++));
        ring.Pop();
      }
      EXPECT_EQ(next, kItems);
    }
  }
}

// Stopping with slots published and never taken back (an error ended the
// owner's loop) returns, and no worker touches a slot afterwards.
TEST(WorkerRing, StopsWithSlotsInFlight) {
  for (const size_t take : {size_t{1}, size_t{64}}) {
    SCOPED_TRACE(take);
    std::vector<int> worked(16);
    WorkerRing ring(worked.size(), take, 3, [&] { return [&](size_t slot) { ++worked[slot]; }; });
    for (int i = 0; i < 10; ++i) ring.Publish();
    ring.Stop();
    ring.Stop();  // again: nothing left to stop
    // Read only now: the workers are gone (ThreadSanitizer checks it).
    for (int w : worked) EXPECT_LE(w, 1);
  }
}

TEST(WorkerRing, DefaultThreadsLeaveOneCoreForTheCaller) {
  EXPECT_GE(DefaultWorkerThreads(), 1);
  EXPECT_LE(DefaultWorkerThreads(), 7);
}

}  // namespace
}  // namespace pgf
