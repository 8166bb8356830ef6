// Checking page frames on worker threads for a merge that writes the frames
// it keeps as they are. The merge fills the job after the last submitted one
// with a frame its decoder has only measured; workers decompress each
// submitted frame and take its CRC, exactly as the decoder would have; the
// merge takes the jobs back from the oldest, so that it joins the CRCs to
// each input's sums and writes the kept frames in the order it submitted
// them. The jobs are the slots of a JobRing: memory does not grow with the
// files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "pgf/pgf.h"
#include "pgf/worker_ring.h"

namespace pgf {

struct FrameCheckJob {
  size_t input = 0;  // the merge's input the page came from
  PageHeader hdr;
  bool write = false;          // the merged file keeps this copy
  bool checked = false;        // the decoder checked it already; crc is set
  std::vector<uint8_t> frame;  // as the input holds it
  uint64_t crc = 0;            // crc64::Update(0, page, pageSize)
  std::vector<uint8_t> page;   // the page's contents, for a pool that decodes
                               // the copies it writes
  Error err;                   // the frame's check failed
};

class FrameCheckPool final : public JobRing<FrameCheckJob> {
 public:
  using Job = FrameCheckJob;
  // With decode, a job to be written comes back with its page's contents
  // (checked again even when the decoder checked it: it kept no copy).
  FrameCheckPool(int threads, uint32_t pageSize, bool decode = false);
};

}  // namespace pgf
