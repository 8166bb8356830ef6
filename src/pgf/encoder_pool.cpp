#include "pgf/encoder_pool.h"

#include <algorithm>
#include <cstring>

#include "pgf/lz4_frame.h"

namespace pgf {

namespace {

// Jobs a worker takes at once.
constexpr size_t kBatch = 16;
// Pages in flight: enough to keep every worker busy between two wake-ups,
// bounded in bytes for large pages.
constexpr size_t kInFlightBytes = 2 << 20;
constexpr size_t kMinInFlight = 4 * kBatch;
constexpr size_t kMaxInFlight = 128;

// The longest frame our writer makes of one page: a page is at most one
// 64 KiB block, stored as it is when it does not shrink.
size_t FrameCap(uint32_t pageSize) { return 7 + 4 + size_t{pageSize} + 4 + 4; }

size_t Capacity(uint32_t pageSize) {
  return std::clamp(kInFlightBytes / (2 * size_t{pageSize}), kMinInFlight, kMaxInFlight);
}

}  // namespace

CompressPool::CompressPool(int threads, uint32_t pageSize) : WorkRing(Capacity(pageSize), kBatch) {
  for (Job& j : Jobs()) {
    j.page = std::make_unique_for_overwrite<uint8_t[]>(pageSize);
    j.frameCap = FrameCap(pageSize);
    j.frame = std::make_unique_for_overwrite<uint8_t[]>(j.frameCap);
  }
  // Compression into our own fixed frame layout cannot fail, so a worker has
  // no error to hand back.
  Start(threads, [pageSize] {
    return [pageSize, zw = std::make_shared<LZ4FrameWriter>()](Job& j) {
      (void)zw->Begin();
      (void)zw->Write(base::ConstBytes(j.page.get(), pageSize));
      (void)zw->Close();
      const base::ConstBytes frame = zw->Frame();
      if (frame.size() > j.frameCap) {  // not for pages of a valid size; kept safe all the same
        j.frameCap = frame.size();
        j.frame = std::make_unique_for_overwrite<uint8_t[]>(j.frameCap);
      }
      std::memcpy(j.frame.get(), frame.data(), frame.size());
      j.frameLen = frame.size();
    };
  });
}

}  // namespace pgf
