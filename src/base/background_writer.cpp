#include "base/background_writer.h"

#include <algorithm>

namespace base {

BackgroundFileWriter::BackgroundFileWriter(File& f) : f_(f), flush_(f) {
  for (size_t i = 0; i < kBlocks - 1; ++i) free_.emplace_back().reserve(kBlockSize);
  cur_.reserve(kBlockSize);
  thread_ = std::jthread([this] { Run(); });
}

IOResult BackgroundFileWriter::Write(ConstBytes p) {
  // Nothing would write what came after Close.
  if (!thread_.joinable()) return {0, Error::New("background file writer: write after close")};
  const size_t total = p.size();
  while (!p.empty()) {
    const size_t n = std::min(p.size(), kBlockSize - cur_.size());
    cur_.insert(cur_.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
    p = p.subspan(n);
    if (cur_.size() == kBlockSize) {
      if (Error err = Submit()) return {0, err};
    }
  }
  return {total, Error()};
}

Error BackgroundFileWriter::Close() {
  if (!thread_.joinable()) return FirstError();
  Error err;
  if (!cur_.empty()) err = Submit();
  {
    MutexLock lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
  // The writing thread is gone: the flush behind it is this thread's now.
  // Its last flush of the rest runs only when every write succeeded.
  if (!err) err = FirstError();
  Error flushErr = flush_.Finish(!err);
  if (err) return err;
  if (flushErr) {
    MutexLock lock(mu_);
    err_ = flushErr;
  }
  return flushErr;
}

Error BackgroundFileWriter::FirstError() {
  MutexLock lock(mu_);
  return err_;
}

Error BackgroundFileWriter::Submit() {
  MutexLock lock(mu_);
  while (free_.empty() && !err_) lock.Wait(changed_);
  if (err_) return err_;
  full_.push_back(std::move(cur_));
  cur_ = std::move(free_.back());
  free_.pop_back();
  cur_.clear();
  changed_.notify_all();
  return Error();
}

void BackgroundFileWriter::Run() {
  MutexLock lock(mu_);
  for (;;) {
    while (full_.empty() && !closing_) lock.Wait(changed_);
    if (full_.empty()) return;
    std::vector<uint8_t> block = std::move(full_.front());
    full_.pop_front();
    const bool failed = static_cast<bool>(err_);
    lock.Unlock();
    Error err = failed ? Error() : WriteAll(f_, block);
    if (!failed && !err) {
      written_ += static_cast<int64_t>(block.size());
      flush_.Wrote(written_);
    }
    lock.Lock();
    if (err && !err_) err_ = std::move(err);
    free_.push_back(std::move(block));
    changed_.notify_all();
  }
}

}  // namespace base
