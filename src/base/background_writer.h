// BackgroundFileWriter writes a file front to back on a thread of its own,
// so that copying the bytes into the file (system time, often as much as
// producing them) overlaps with producing them. The writes are gathered into
// blocks of kBlockSize bytes, at most kBlocks of them filled or being written
// at once, and the file's writeback to the device starts as it goes (every
// 8 MiB, as WritebackWriter) and a large file is flushed behind the writes
// (BehindFlush), so that a flush after Close has little left. A failed write
// or flush is reported by the next Write or Close. After a failed write the
// rest is dropped, and the next Write or Close reports the failure. The thread
// is joined by Close or the destructor; a Write after Close fails.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "base/behind_flush.h"
#include "base/error.h"
#include "base/file.h"
#include "base/io.h"
#include "base/thread_annotations.h"

namespace base {

class BackgroundFileWriter final : public Writer {
 public:
  explicit BackgroundFileWriter(File& f);
  ~BackgroundFileWriter() override { (void)Close(); }
  BackgroundFileWriter(const BackgroundFileWriter&) = delete;
  BackgroundFileWriter& operator=(const BackgroundFileWriter&) = delete;

  IOResult Write(ConstBytes p) override;
  // Writes what is left, waits for every block and the flush behind them
  // (if one started) and ends the threads; the first write or flush
  // failure, if any. A second Close returns that failure again.
  Error Close() EXCLUDES(mu_);

 private:
  static constexpr size_t kBlockSize = 128 << 10;
  static constexpr size_t kBlocks = 16;

  Error FirstError() EXCLUDES(mu_);
  // Hands the block being filled to the thread and takes an empty one.
  Error Submit() EXCLUDES(mu_);
  void Run() EXCLUDES(mu_);

  WritebackWriter f_;
  BehindFlush flush_;         // told by the writing thread, finished by Close
  int64_t written_ = 0;       // the writing thread's
  std::vector<uint8_t> cur_;  // the producer's
  Mutex mu_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> full_ GUARDED_BY(mu_);
  std::vector<std::vector<uint8_t>> free_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  Error err_ GUARDED_BY(mu_);
  std::jthread thread_;  // last: started once everything else exists
};

}  // namespace base
