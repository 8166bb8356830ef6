// BehindFlush makes a large file durable as it is written, on a thread of
// its own. The disk below may keep what it is handed in a cache of its own
// until it is told to flush, so starting writeback alone leaves the whole
// file to the writer's final Sync; flushing every few MiB behind the writes
// leaves it only the last few. Each flush is a Sync of the file: its failure
// is kept and reported by Finish (a failed Sync may not fail again on a
// later call, so dropping it could let the writer's own Sync succeed over
// lost bytes).
//
// One thread calls Wrote and Finish (or Finish after that thread is joined);
// the flushing thread is started by the first flush that is due, so a small
// file costs nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <thread>

#include "base/error.h"
#include "base/file.h"
#include "base/thread_annotations.h"

namespace base {

class BehindFlush {
 public:
  explicit BehindFlush(File& f) : f_(f) {}
  ~BehindFlush() { (void)Finish(false); }
  BehindFlush(const BehindFlush&) = delete;
  BehindFlush& operator=(const BehindFlush&) = delete;

  // The file has `total` bytes written; the thread starts with the first
  // flush that is due.
  void Wrote(int64_t total) EXCLUDES(mu_);

  // Stops the thread, after one last flush of the rest when `flushRest`
  // (the file is complete), and returns the first flush failure.
  Error Finish(bool flushRest) EXCLUDES(mu_);

 private:
  static constexpr int64_t kFlushEvery = 16 << 20;

  void Run() EXCLUDES(mu_);

  File& f_;
  Mutex mu_;
  std::condition_variable cv_;
  int64_t written_ GUARDED_BY(mu_) = 0;
  int64_t flushed_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  bool flushRest_ GUARDED_BY(mu_) = false;
  Error err_ GUARDED_BY(mu_);
  std::jthread thread_;  // started and joined by the writing thread
};

}  // namespace base
