#include "pgf/encoder_pool.h"

#include <algorithm>
#include <cstring>

#include "pgf/lz4_frame.h"

namespace pgf {

namespace {

// Jobs a worker takes at once: about 64 KiB of pages, so a wake-up is worth
// its cost on small pages and large pages still spread over every worker.
size_t Batch(uint32_t pageSize) { return std::clamp<size_t>((64 << 10) / pageSize, 1, 16); }

// Pages in flight: enough to keep every worker busy between two wake-ups,
// about 2 MiB of pages and frames.
size_t Capacity(uint32_t pageSize) {
  return std::clamp<size_t>((2 << 20) / (2 * size_t{pageSize}), 8 * Batch(pageSize), 128);
}

}  // namespace

CompressPool::CompressPool(int threads, uint32_t pageSize)
    : pageSize_(pageSize), batch_(Batch(pageSize)), jobs_(Capacity(pageSize)), done_(jobs_.size(), 0) {
  for (Job& j : jobs_) {
    j.page = std::make_unique_for_overwrite<uint8_t[]>(pageSize);
    j.frame = std::make_unique_for_overwrite<uint8_t[]>(lz4layout::MaxPageFrameLen(pageSize));
  }
  for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
}

CompressPool::~CompressPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  workers_.clear();  // joins
}

void CompressPool::Submit() {
  bool wake;
  {
    std::lock_guard lock(mu_);
    done_[submitted_ % jobs_.size()] = 0;
    ++submitted_;
    wake = submitted_ - taken_ >= batch_;
  }
  if (wake) work_.notify_one();
}

CompressPool::Job& CompressPool::Oldest() {
  const size_t i = oldest_ % jobs_.size();
  std::unique_lock lock(mu_);
  if (!done_[i]) {
    if (taken_ < submitted_) work_.notify_all();
    waiting_ = true;
    ready_.wait(lock, [&] { return done_[i] != 0; });
    waiting_ = false;
  }
  return jobs_[i];
}

// Compression into our own fixed frame layout cannot fail, and a page's
// frame never exceeds MaxPageFrameLen (page sizes are at most one block), so
// a worker has no error to hand back.
void CompressPool::Work() {
  LZ4FrameWriter zw;
  for (;;) {
    size_t first, n;
    {
      std::unique_lock lock(mu_);
      work_.wait(lock, [&] { return stop_ || taken_ < submitted_; });
      if (stop_) return;
      first = taken_;
      n = std::min(batch_, submitted_ - taken_);
      taken_ += n;
    }
    for (size_t i = first; i < first + n; ++i) {
      Job& j = jobs_[i % jobs_.size()];
      (void)zw.Begin();
      (void)zw.Write(base::ConstBytes(j.page.get(), pageSize_));
      (void)zw.Close();
      const base::ConstBytes frame = zw.Frame();
      std::memcpy(j.frame.get(), frame.data(), frame.size());
      j.frameLen = frame.size();
    }
    bool wake;
    {
      std::lock_guard lock(mu_);
      for (size_t i = first; i < first + n; ++i) done_[i % jobs_.size()] = 1;
      wake = waiting_;
    }
    if (wake) ready_.notify_one();
  }
}

}  // namespace pgf
