#include "base/behind_flush.h"

namespace base {

void BehindFlush::Wrote(int64_t total) {
  bool due;
  {
    MutexLock lock(mu_);
    written_ = total;
    due = written_ - flushed_ >= kFlushEvery;
  }
  if (!due) return;
  if (!thread_.joinable()) {
    thread_ = std::jthread([this] { Run(); });
  } else {
    cv_.notify_one();
  }
}

Error BehindFlush::Finish(bool flushRest) {
  {
    MutexLock lock(mu_);
    if (!thread_.joinable()) return err_;
    stop_ = true;
    flushRest_ = flushRest;
  }
  cv_.notify_one();
  thread_.join();
  MutexLock lock(mu_);
  return err_;
}

void BehindFlush::Run() {
  MutexLock lock(mu_);
  for (;;) {
    while (!stop_ && written_ - flushed_ < kFlushEvery) lock.Wait(cv_);
    if (stop_ && !(flushRest_ && written_ > flushed_)) return;
    const int64_t upTo = written_;
    lock.Unlock();
    Error err = f_.Sync();
    lock.Lock();
    flushed_ = upTo;
    if (err) {
      if (!err_) err_ = std::move(err);
      return;
    }
    // A stop that came during this flush still gets the rest flushed when
    // asked: the loop's first test decides.
  }
}

}  // namespace base
