#include "pgf/worker_ring.h"

#include <algorithm>

namespace pgf {

int DefaultWorkerThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 2u, 8u)) - 1;
}

WorkerRing::WorkerRing(size_t slots, size_t take, int threads, const std::function<SlotWork()>& makeWork)
    : slots_(slots), take_(std::max<size_t>(take, 1)), done_(std::make_unique<std::atomic<bool>[]>(slots)) {
  workers_.reserve(static_cast<size_t>(std::max(threads, 0)));
  for (int i = 0; i < threads; ++i) {
    workers_.emplace_back([this, makeWork] {
      const SlotWork work = makeWork();
      Work(work);
    });
  }
}

WorkerRing::~WorkerRing() { Stop(); }

void WorkerRing::Stop() {
  {
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  workers_.clear();  // joins
}

void WorkerRing::Publish(size_t n) {
  for (size_t k = 0; k < n; ++k) {
    done_[next_].store(false, std::memory_order_relaxed);
    next_ = Wrap(next_ + 1);
  }
  published_ += n;
  size_t wake;
  {
    base::MutexLock lock(mu_);
    shared_ = published_;
    wake = std::min(idle_, (shared_ - taken_) / take_);
  }
  if (wake == 1) {
    work_.notify_one();
  } else if (wake > 1) {
    work_.notify_all();
  }
}

size_t WorkerRing::Oldest() {
  const size_t i = oldestSlot_;
  if (done_[i].load(std::memory_order_acquire)) return i;
  base::MutexLock lock(mu_);
  // Fewer than `take` slots may be waiting, which woke nobody.
  if (idle_ > 0 && taken_ < shared_) work_.notify_all();
  waiting_ = true;
  lock.Wait(ready_, [&] { return done_[i].load(std::memory_order_acquire); });
  waiting_ = false;
  return i;
}

size_t WorkerRing::OldestHelping(const SlotWork& help) {
  const size_t i = oldestSlot_;
  while (!done_[i].load(std::memory_order_acquire)) {
    size_t first, n;
    {
      base::MutexLock lock(mu_);
      if (!TakeRun(first, n)) {
        // Every published slot is with a worker: wait for the oldest.
        waiting_ = true;
        lock.Wait(ready_, [&] { return done_[i].load(std::memory_order_acquire); });
        waiting_ = false;
        return i;
      }
    }
    WorkOn(help, first, n);
  }
  return i;
}

bool WorkerRing::TakeRun(size_t& first, size_t& n) {
  if (taken_ == shared_) return false;
  first = taken_;
  n = std::min(take_, shared_ - taken_);
  taken_ += n;
  return true;
}

void WorkerRing::WorkOn(const SlotWork& work, size_t first, size_t n) {
  for (size_t k = first; k < first + n; ++k) {
    work(k % slots_);
    done_[k % slots_].store(true, std::memory_order_release);
  }
}

void WorkerRing::Work(const SlotWork& work) {
  for (;;) {
    size_t first, n;
    {
      base::MutexLock lock(mu_);
      for (;;) {
        if (stop_) return;
        if (TakeRun(first, n)) break;
        ++idle_;
        lock.Wait(work_);
        --idle_;
      }
    }
    WorkOn(work, first, n);
    bool wake;
    {
      base::MutexLock lock(mu_);
      wake = waiting_;
    }
    if (wake) ready_.notify_one();
  }
}

}  // namespace pgf
