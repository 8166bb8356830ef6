#include "pgf/frame_check_pool.h"

#include <algorithm>
#include <memory>

#include "pgf/lz4_frame.h"
#include "pgf/page_frame.h"

namespace pgf {

namespace {

// Jobs a worker takes at once: about 256 KiB of pages, so that a wake-up is
// worth its cost on small pages.
size_t Batch(uint32_t pageSize) { return std::clamp<size_t>((256 << 10) / pageSize, 1, 64); }

// Frames in flight: enough to keep every worker busy between two wake-ups,
// about 4 MiB of frames.
size_t Capacity(uint32_t pageSize) {
  return std::clamp<size_t>((4 << 20) / size_t{pageSize}, 8 * Batch(pageSize), 1024);
}

}  // namespace

FrameCheckPool::FrameCheckPool(int threads, uint32_t pageSize)
    : pageSize_(pageSize),
      jobs_(Capacity(pageSize)),
      help_(MakeWork()),
      ring_(jobs_.size(), Batch(pageSize), threads, [this] { return MakeWork(); }) {}

// One checker's work on a job, for a worker or the owner.
WorkerRing::SlotWork FrameCheckPool::MakeWork() {
  struct State {
    explicit State(uint32_t pageSize) : page(pageSize) {}
    LZ4FrameReader zr;
    std::vector<uint8_t> page;
  };
  return [this, s = std::make_shared<State>(pageSize_)](size_t slot) {
    Job& j = jobs_[slot];
    j.err = j.checked ? Error() : CheckPageFrame(s->zr, j.frame, s->page, j.crc);
  };
}

}  // namespace pgf
