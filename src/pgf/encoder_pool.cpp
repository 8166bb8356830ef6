#include "pgf/encoder_pool.h"

#include <algorithm>
#include <cstring>

#include "pgf/crc64.h"
#include "pgf/lz4_frame.h"

namespace pgf {

namespace {

// Jobs a worker takes at once: about 256 KiB of pages, so a wake-up (slow on
// a busy machine) is worth its cost on small pages, and large pages still
// spread over every worker.
size_t Batch(uint32_t pageSize) { return std::clamp<size_t>((256 << 10) / pageSize, 1, 64); }

// Pages in flight: enough to keep every worker busy between two wake-ups,
// about 4 MiB of pages and frames.
size_t Capacity(uint32_t pageSize) {
  return std::clamp<size_t>((4 << 20) / (2 * size_t{pageSize}), 8 * Batch(pageSize), 512);
}

std::vector<CompressPool::Job> MakeJobs(uint32_t pageSize) {
  std::vector<CompressPool::Job> jobs(Capacity(pageSize));
  for (CompressPool::Job& j : jobs) {
    j.page = std::make_unique_for_overwrite<uint8_t[]>(pageSize);
    j.frame = std::make_unique_for_overwrite<uint8_t[]>(lz4layout::MaxPageFrameLen(pageSize));
  }
  return jobs;
}

}  // namespace

// Compression into our own fixed frame layout cannot fail, and a page's
// frame never exceeds MaxPageFrameLen (page sizes are at most one block), so
// a worker has no error to hand back.
CompressPool::CompressPool(int threads, uint32_t pageSize)
    : pageSize_(pageSize),
      jobs_(MakeJobs(pageSize)),
      help_(MakeWork()),
      ring_(jobs_.size(), Batch(pageSize), threads, [this] { return MakeWork(); }) {}

// One compressor's work on a job, for a worker or the owner.
WorkerRing::SlotWork CompressPool::MakeWork() {
  return [this, zw = std::make_shared<LZ4FrameWriter>()](size_t slot) {
    Job& j = jobs_[slot];
    (void)zw->Begin();
    (void)zw->Write(base::ConstBytes(j.page.get(), pageSize_));
    (void)zw->Close();
    const base::ConstBytes frame = zw->Frame();
    std::memcpy(j.frame.get(), frame.data(), frame.size());
    j.frameLen = frame.size();
    j.crc = crc64::Update(0, j.page.get(), pageSize_);
  };
}

}  // namespace pgf
