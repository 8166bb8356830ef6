#include "pgf/frame_check_pool.h"

#include <algorithm>
#include <memory>

#include "pgf/lz4_frame.h"
#include "pgf/page_frame.h"

namespace pgf {

namespace {

// Jobs a worker takes at once: about 512 KiB of pages, so that a wake-up is
// worth its cost on small pages (waking a thread costs the merge tens of
// microseconds on a busy or virtual machine).
size_t Batch(uint32_t pageSize) { return std::clamp<size_t>((512 << 10) / pageSize, 1, 128); }

// Frames in flight: enough to keep every worker busy between two wake-ups,
// about 4 MiB of frames.
size_t Capacity(uint32_t pageSize) {
  return std::clamp<size_t>((4 << 20) / size_t{pageSize}, 8 * Batch(pageSize), 1024);
}

// One checker: the decoder's frame code, with a page buffer of its own.
JobRing<FrameCheckJob>::JobWork MakeChecker(uint32_t pageSize, bool decode) {
  struct State {
    explicit State(uint32_t pageSize) : page(pageSize) {}
    LZ4FrameReader zr;
    std::vector<uint8_t> page;
  };
  return [s = std::make_shared<State>(pageSize), decode](FrameCheckJob& j) {
    if (decode && j.write) {
      j.page.resize(s->page.size());
      j.err = DecodePageFrame(s->zr, j.frame, j.page, j.crc);
      return;
    }
    j.err = j.checked ? Error() : CheckPageFrame(s->zr, j.frame, s->page, j.crc);
  };
}

}  // namespace

FrameCheckPool::FrameCheckPool(int threads, uint32_t pageSize, bool decode)
    : JobRing(std::vector<FrameCheckJob>(Capacity(pageSize)), Batch(pageSize), threads,
              [pageSize, decode] { return MakeChecker(pageSize, decode); }) {}

}  // namespace pgf
