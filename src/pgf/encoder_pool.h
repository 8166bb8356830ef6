// Compressing pages on worker threads for the encoder. The encoder fills the
// job after the last submitted one with a page, workers compress submitted
// jobs into complete LZ4 frames, and the encoder takes the frames back from
// the oldest job, so the file still goes out in page order from the
// encoder's own thread. A worker also takes the page's CRC register (from
// 0), so the encoder's file checksum joins it without reading the page again.
// The jobs are the slots of a JobRing: memory does not grow with the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pgf/pgf.h"
#include "pgf/worker_ring.h"

namespace pgf {

struct CompressJob {
  uint8_t head[PageHeaderSize];
  uint32_t pgno = 0;
  uint8_t* page = nullptr;   // the page as given, pageSize bytes, in the pool's block
  uint8_t* frame = nullptr;  // its frame, once compressed (room for the longest), in the pool's block
  size_t frameLen = 0;
  uint64_t crc = 0;  // crc64::Update(0, page, pageSize)
};

// The jobs' pages, one after another in slot order, then their frames, in a
// single block: one allocation that goes back whole when the file is done. A
// base of CompressPool ahead of its ring, so that it goes only once the ring
// has stopped its workers.
struct CompressPages {
  explicit CompressPages(size_t bytes) : block(std::make_unique_for_overwrite<uint8_t[]>(bytes)) {}
  std::unique_ptr<uint8_t[]> block;
};

// Consecutive jobs' pages are consecutive in memory, so that one read can
// fill a run of them.
class CompressPool final : private CompressPages, public JobRing<CompressJob> {
 public:
  using Job = CompressJob;
  CompressPool(int threads, uint32_t pageSize);
};

}  // namespace pgf
