// Compactor merges PGF files that follow each other in transaction order into
// one file with the same effect as applying them in turn. It streams: each
// input is read once, in ascending page order, holding one page per input;
// where several inputs hold a page, the newest input's copy wins, and goes
// out as the very frame the input holds: it has just been decompressed,
// hashed and checked, so compressing it again would only cost. Every
// input is read to its end and checked by its own decoder, even when none of
// its pages survive.
//
// Instead of a file, the merge can go to a PageSink, which receives the
// merged header and then each surviving page's contents in ascending order:
// a restore writes them straight into a database, where a file would only be
// decoded again page by page.
//
// The caller owns the sink and the input streams and closes them. After a
// failure the sink holds an incomplete file, which the caller discards.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "pgf/decoder.h"
#include "pgf/encoder.h"
#include "pgf/frame_check_pool.h"
#include "pgf/lz4_frame.h"
#include "pgf/pgf.h"

namespace pgf {

// Where a merge's pages go when they are not encoded into a file.
class PageSink {
 public:
  // The merged header, validated, before any page.
  virtual Error Begin(const pgf::Header& hdr) = 0;
  // Each page of the merged result, in strictly ascending page order; data
  // is one page and valid only during the call.
  virtual Error Page(uint32_t pgno, base::ConstBytes data) = 0;
  // Called after Begin when an input ends the database at `commit` pages,
  // fewer than the merged header's: as when the inputs are applied one after
  // another, every page above `commit` that no later input gives again
  // reads as zeroes. Pages the inputs hold come to Page as zeroes where a
  // later input cut them; a sink over an existing file cuts it here.
  virtual Error Cut(uint32_t commit) {
    (void)commit;
    return Error();
  }
  // A page the inputs hold above the merged header's commit, which is not
  // passed to Page (the database shrank past it).
  virtual void Dropped(uint32_t pgno) { (void)pgno; }
  // Every input has been read to its end and checked.
  virtual Error Finish() = 0;

 protected:
  ~PageSink() = default;
};

class Compactor {
 public:
  // Flags of the merged file's header (default 0).
  uint32_t HeaderFlags = 0;
  // When true, inputs need not follow each other without gaps.
  bool AllowNonContiguousTXIDs = false;
  // A merged file flagged to carry no checksums may carry no post-apply
  // checksum in its trailer either. By default the last input's is written
  // regardless, so merging inputs that carry checksums into such a file
  // fails at the encoder; with this set it is left out (a restore, which
  // only decodes the merged stream, wants the merge to succeed).
  bool DropPostApplyChecksum = false;
  // Worker threads that check the input frames a merged file is written
  // from, or a sink is given pages from (decompressing each and taking its
  // CRC, as its decoder would; for a sink, the winning copies are
  // decompressed on the workers too):
  // negative picks the cores beside this one once a megabyte of frames has
  // gone through; 0 checks every frame on the caller's thread; a positive
  // count starts that many workers with the first frame. Frames are still
  // written, and the inputs' sums still taken, in merge order.
  int FrameCheckThreads = -1;

  // Merges the inputs into the sink. The context is accepted for the
  // caller's symmetry but not consulted: the merge runs to its end or its
  // first error.
  Error Compact(const base::Context& ctx);

  // Progress, readable from other threads while Compact runs: the page
  // number last written, and the merged file's Commit.
  uint32_t N() const { return n_.load(std::memory_order_relaxed); }
  uint32_t Total() const { return total_.load(std::memory_order_relaxed); }

 private:
  friend Result<std::unique_ptr<Compactor>> NewCompactor(base::Writer& w, const std::vector<base::Reader*>& rdrs);
  friend std::unique_ptr<Compactor> NewPageCompactor(PageSink& sink, const std::vector<base::Reader*>& rdrs);

  // One input and its one-page look-ahead (hdr.Pgno 0: nothing held).
  struct Input {
    std::unique_ptr<Decoder> dec;
    PageHeader hdr;
    std::vector<uint8_t> frame;  // its LZ4 frame as the input holds it, for an encoder
    bool checked = false;        // frame checked by the decoder already, with
    uint64_t crc = 0;            // this CRC of its contents
    bool done = false;
    uint32_t prev = 0;  // the page number read before
  };

  Compactor() = default;
  void AddInputs(const std::vector<base::Reader*>& rdrs);
  Error CheckInputHeaders() const;
  pgf::Header MergedHeader() const;
  Error Begin(const pgf::Header& hdr);
  Error Finish(const pgf::Header& hdr);
  // The merge (compactor_frames.cpp): frames read as they are, checked on
  // workers, written unchanged or handed to the sink decompressed.
  Error WriteFrames(const pgf::Header& hdr);
  // A look-ahead page number and the input holding it, kept as a heap.
  using Held = std::pair<uint32_t, size_t>;
  Error FillFrames(const std::vector<size_t>& which, std::vector<Held>& held);
  Error TakeFrame(size_t i, bool write);
  Error FinishFrame(size_t i, const PageHeader& hdr, bool write, base::ConstBytes frame, base::ConstBytes page,
                    uint64_t crc);
  Error FinishOldest();
  Error DrainFrames();

  std::unique_ptr<Encoder> enc_;  // the merged file, or
  PageSink* sink_ = nullptr;      // where the pages go instead
  std::vector<Input> inputs_;
  std::unique_ptr<FrameCheckPool> pool_;  // once frames go to workers
  LZ4FrameReader zr_;                     // checks frames on this thread before that
  std::vector<uint8_t> page_;
  // For a sink: the smallest commit of the inputs after each input, and a
  // zero page given for a page a later input cut (see WriteFrames).
  std::vector<uint32_t> cutAfter_;
  std::vector<uint8_t> zeroPage_;
  uint64_t frameBytes_ = 0;
  std::atomic<uint32_t> n_{0};
  std::atomic<uint32_t> total_{0};
};

// A compactor writing to w from rdrs, oldest first. Nothing is read yet.
Result<std::unique_ptr<Compactor>> NewCompactor(base::Writer& w, const std::vector<base::Reader*>& rdrs);
// A compactor handing the merged pages of rdrs, oldest first, to sink.
// The merged header (HeaderFlags included) is validated as an encoder would;
// DropPostApplyChecksum does not matter, since no trailer is made.
std::unique_ptr<Compactor> NewPageCompactor(PageSink& sink, const std::vector<base::Reader*>& rdrs);

}  // namespace pgf
