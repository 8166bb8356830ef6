// Compressing pages on worker threads for the encoder. The encoder fills the
// job after the last submitted one with a page, workers compress submitted
// jobs into complete LZ4 frames, and the encoder takes the frames back from
// the oldest job, so the file still goes out in page order from the
// encoder's own thread. Jobs live in a fixed ring: memory does not grow with
// the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pgf/pgf.h"
#include "pgf/work_ring.h"

namespace pgf {

struct CompressJob {
  uint8_t head[PageHeaderSize];
  uint32_t pgno = 0;
  std::unique_ptr<uint8_t[]> page;   // the page as given, pageSize bytes
  std::unique_ptr<uint8_t[]> frame;  // its frame, once processed (room for the longest)
  size_t frameLen = 0;
};

class CompressPool final : public WorkRing<CompressJob> {
 public:
  using Job = CompressJob;
  CompressPool(int threads, uint32_t pageSize);
};

}  // namespace pgf
