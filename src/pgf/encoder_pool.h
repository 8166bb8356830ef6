// Compressing pages on worker threads for the encoder. The encoder fills the
// job after the last submitted one with a page, workers compress submitted
// jobs into complete LZ4 frames, and the encoder takes the frames back from
// the oldest job, so the file still goes out in page order from the
// encoder's own thread. A worker also takes the page's CRC register (from
// 0), so the encoder's file checksum joins it without reading the page again.
// The jobs are the slots of a WorkerRing: memory does not grow with the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pgf/pgf.h"
#include "pgf/worker_ring.h"

namespace pgf {

class CompressPool {
 public:
  struct Job {
    uint8_t head[PageHeaderSize];
    uint32_t pgno = 0;
    std::unique_ptr<uint8_t[]> page;   // the page as given, pageSize bytes
    std::unique_ptr<uint8_t[]> frame;  // its frame, once compressed (room for the longest)
    size_t frameLen = 0;
    uint64_t crc = 0;  // crc64::Update(0, page, pageSize)
  };

  CompressPool(int threads, uint32_t pageSize);
  CompressPool(const CompressPool&) = delete;
  CompressPool& operator=(const CompressPool&) = delete;

  bool Full() const { return ring_.Full(); }
  bool Empty() const { return ring_.Empty(); }
  // The job the next page goes into; only while !Full().
  Job& Next() { return jobs_[ring_.Next()]; }
  void Submit() { ring_.Publish(); }
  // The oldest submitted job once it is compressed, compressing jobs no
  // worker has taken yet on this thread meanwhile; only while !Empty().
  Job& Oldest() { return jobs_[ring_.OldestHelping(help_)]; }
  void Pop() { ring_.Pop(); }

 private:
  WorkerRing::SlotWork MakeWork();

  const uint32_t pageSize_;
  std::vector<Job> jobs_;
  WorkerRing::SlotWork help_;  // the owner's own compressor
  WorkerRing ring_;  // last: its workers stop before the jobs go
};

}  // namespace pgf
