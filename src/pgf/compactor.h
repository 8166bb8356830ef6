// Compactor merges PGF files that follow each other in transaction order into
// one file with the same effect as applying them in turn. It streams: each
// input is read once, in ascending page order, holding one page per input;
// where several inputs hold a page, the newest input's copy wins, and goes
// out as the very frame the input holds: the decoder has just decompressed,
// hashed and checked it, so compressing it again would only cost. Every
// input is read to its end and checked by its own decoder, even when none of
// its pages survive.
//
// The caller owns the sink and the input streams and closes them. After a
// failure the sink holds an incomplete file, which the caller discards.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "pgf/decoder.h"
#include "pgf/encoder.h"
#include "pgf/pgf.h"

namespace pgf {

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

  // One input and its one-page look-ahead (hdr.Pgno 0: nothing held).
  struct Input {
    std::unique_ptr<Decoder> dec;
    PageHeader hdr;
    std::vector<uint8_t> data;
    std::vector<uint8_t> frame;  // data's LZ4 frame, as the input holds it
    bool done = false;
  };

  Compactor() = default;
  Error CheckInputHeaders() const;
  pgf::Header MergedHeader() const;
  Error WritePages();
  Error Fill(uint32_t& next);

  std::unique_ptr<Encoder> enc_;
  std::vector<Input> inputs_;
  std::atomic<uint32_t> n_{0};
  std::atomic<uint32_t> total_{0};
};

// A compactor writing to w from rdrs, oldest first. Nothing is read yet.
Result<std::unique_ptr<Compactor>> NewCompactor(base::Writer& w, const std::vector<base::Reader*>& rdrs);

}  // namespace pgf
