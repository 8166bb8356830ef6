#include "pgf/encoder_pool.h"

#include <algorithm>
#include <cstring>
#include <vector>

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

size_t BlockSize(uint32_t pageSize) {
  return Capacity(pageSize) * (size_t{pageSize} + lz4layout::MaxPageFrameLen(pageSize));
}

std::vector<CompressJob> MakeJobs(uint32_t pageSize, uint8_t* block) {
  std::vector<CompressJob> jobs(Capacity(pageSize));
  uint8_t* frames = block + jobs.size() * pageSize;
  for (size_t i = 0; i < jobs.size(); ++i) {
    CompressJob& j = jobs[i];
    j.page = block + i * pageSize;
    j.frame = frames + i * lz4layout::MaxPageFrameLen(pageSize);
  }
  return jobs;
}

// Compression into our own fixed frame layout cannot fail, and a page's
// frame never exceeds MaxPageFrameLen (page sizes are at most one block), so
// a worker has no error to hand back.
JobRing<CompressJob>::JobWork MakeCompressor(uint32_t pageSize) {
  return [pageSize, zw = std::make_shared<LZ4FrameWriter>()](CompressJob& j) {
    (void)zw->Begin();
    (void)zw->Write(base::ConstBytes(j.page, pageSize));
    (void)zw->Close();
    const base::ConstBytes frame = zw->Frame();
    std::memcpy(j.frame, frame.data(), frame.size());
    j.frameLen = frame.size();
    j.crc = crc64::Update(0, j.page, pageSize);
  };
}

}  // namespace

CompressPool::CompressPool(int threads, uint32_t pageSize)
    : CompressPages(BlockSize(pageSize)),
      JobRing(MakeJobs(pageSize, block.get()), Batch(pageSize), threads,
              [pageSize] { return MakeCompressor(pageSize); }) {}

}  // namespace pgf
