// Checking page frames on worker threads for a merge that writes the frames
// it keeps as they are. The merge fills the job after the last submitted one
// with a frame its decoder has only measured; workers decompress each
// submitted frame and take its CRC, exactly as the decoder would have; the
// merge takes the jobs back from the oldest, so that it joins the CRCs to
// each input's sums and writes the kept frames in the order it submitted
// them. The jobs are the slots of a WorkerRing: memory does not grow with the
// files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "pgf/pgf.h"
#include "pgf/worker_ring.h"

namespace pgf {

class FrameCheckPool {
 public:
  struct Job {
    size_t input = 0;  // the merge's input the page came from
    PageHeader hdr;
    bool write = false;        // the merged file keeps this copy
    bool checked = false;      // the decoder checked it already; crc is set
    std::vector<uint8_t> frame;  // as the input holds it
    uint64_t crc = 0;            // crc64::Update(0, page, pageSize)
    Error err;                   // the frame's check failed
  };

  FrameCheckPool(int threads, uint32_t pageSize);
  FrameCheckPool(const FrameCheckPool&) = delete;
  FrameCheckPool& operator=(const FrameCheckPool&) = delete;

  bool Full() const { return ring_.Full(); }
  bool Empty() const { return ring_.Empty(); }
  // The job the next frame goes into; only while !Full().
  Job& Next() { return jobs_[ring_.Next()]; }
  void Submit() { ring_.Publish(); }
  // The oldest submitted job once it is checked, checking jobs no worker has
  // taken yet on this thread meanwhile; only while !Empty().
  Job& Oldest() { return jobs_[ring_.OldestHelping(help_)]; }
  void Pop() { ring_.Pop(); }

 private:
  WorkerRing::SlotWork MakeWork();

  const uint32_t pageSize_;
  std::vector<Job> jobs_;
  WorkerRing::SlotWork help_;  // the owner's own checker
  WorkerRing ring_;  // last: its workers stop before the jobs go
};

}  // namespace pgf
