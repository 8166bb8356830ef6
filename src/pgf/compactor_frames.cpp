// The merge. Each input's decoder only measures the frames of
// our writer's layout as it reads them, which is all the merge needs to pick
// the winning copy of each page; every frame taken from an input, winner or
// not, then goes to the workers (FrameCheckPool), which decompress it and
// take its CRC as the decoder would have. The merge takes the checked frames
// back in the order it took them from the inputs: each CRC joins its input's
// sums (in that input's order, so the file checksum is checked as before),
// and a winner is written through EncodeFrame unchanged, or, for a sink, as
// the page the workers decompressed it into. Nothing reaches the encoder or
// the sink before its frame is checked, and the first failure, in merge
// order, ends the merge with the message the one-thread merge gives.
#include <algorithm>
#include <functional>
#include <limits>

#include "base/format.h"
#include "pgf/compactor.h"
#include "pgf/page_frame.h"

namespace pgf {

using base::Errorf;

namespace {

// Below this many bytes of frames a merge is done before workers would pay
// for their start.
constexpr uint64_t kWorkersAfterBytes = 1 << 20;

}  // namespace

Error Compactor::WriteFrames(const pgf::Header& hdr) {
  const uint32_t commit = hdr.Commit;
  page_.resize(hdr.PageSize);
  // The look-aheads held, smallest page first and, for one page, oldest
  // input first: a level's many inputs are not all scanned for every page.
  std::vector<Held> held;
  held.reserve(inputs_.size());
  // The inputs whose look-ahead was taken (at first, all), by index.
  std::vector<size_t> taken(inputs_.size());
  for (size_t i = 0; i < taken.size(); ++i) taken[i] = i;
  // For a sink, the smallest commit of the inputs after each one: a page
  // above it was cut by a later input, and unless a still later input gives
  // it again, it reads as zeroes, as the inputs applied one by one leave it.
  cutAfter_.assign(inputs_.size(), std::numeric_limits<uint32_t>::max());
  if (sink_ != nullptr) {
    for (size_t i = inputs_.size(); i-- > 1;) {
      cutAfter_[i - 1] = std::min(cutAfter_[i], inputs_[i].dec->Header().Commit);
    }
    zeroPage_.assign(hdr.PageSize, 0);
  }
  for (;;) {
    if (Error err = FillFrames(taken, held)) return err;
    if (held.empty()) return DrainFrames();

    const uint32_t next = held.front().first;
    taken.clear();
    while (!held.empty() && held.front().first == next) {
      std::pop_heap(held.begin(), held.end(), std::greater<>());
      taken.push_back(held.back().second);
      held.pop_back();
    }
    // Newest first: its copy is written, older copies of the page are
    // dropped (but still checked).
    bool written = false;
    for (size_t k = taken.size(); k-- > 0;) {
      const size_t i = taken[k];
      // The database shrank past pages beyond the commit.
      if (Error err = TakeFrame(i, !written && next <= commit)) return err;
      written = true;
      inputs_[i].hdr = PageHeader{};
    }
    if (sink_ != nullptr && next > commit) sink_->Dropped(next);
    n_.store(next);
  }
}

// Tops up the look-ahead of each input in `which` (ascending), as Fill does
// for every empty one, and adds what it reads to `held`. A failure here comes
// after those of every frame taken before, as it would reading them one by
// one.
Error Compactor::FillFrames(const std::vector<size_t>& which, std::vector<Held>& held) {
  for (const size_t i : which) {
    Input& in = inputs_[i];
    Error err = in.dec->ReadPageFrame(in.hdr, in.frame, in.checked, in.crc);
    if (base::Is(err, base::ErrEOF)) {
      in.hdr = PageHeader{};
      in.done = true;
      continue;
    }
    // Pages strictly ascending within the input's own commit and never the
    // lock page, as staging requires of every file: the merge (a restore)
    // must refuse what every other reader of a replica refuses.
    const Header& h = in.dec->Header();
    if (!err && (in.hdr.Pgno <= in.prev || in.hdr.Pgno > h.Commit || in.hdr.Pgno == h.LockPgno())) {
      err = Errorf("invalid PGF page order or bounds: %d", in.hdr.Pgno);
    }
    if (err) {
      if (Error earlier = DrainFrames()) return earlier;
      return Errorf("read page header %d: %w", i, err);
    }
    in.prev = in.hdr.Pgno;
    held.emplace_back(in.hdr.Pgno, i);
    std::push_heap(held.begin(), held.end(), std::greater<>());
  }
  return Error();
}

// Hands input i's look-ahead frame on: to the workers once they run, or
// checked and finished here.
Error Compactor::TakeFrame(size_t i, bool write) {
  Input& in = inputs_[i];
  frameBytes_ += in.frame.size();
  if (!pool_ && FrameCheckThreads != 0 && (FrameCheckThreads > 0 || frameBytes_ >= kWorkersAfterBytes)) {
    pool_ = std::make_unique<FrameCheckPool>(FrameCheckThreads > 0 ? FrameCheckThreads : DefaultWorkerThreads(),
                                             static_cast<uint32_t>(page_.size()), sink_ != nullptr);
  }
  if (!pool_) {
    // A sink needs the contents of the copy it gets, which the decoder did
    // not keep even when it checked the frame.
    if (sink_ != nullptr && write) {
      if (Error err = DecodePageFrame(zr_, in.frame, page_, in.crc)) return Errorf("read page header %d: %w", i, err);
    } else if (!in.checked) {
      if (Error err = CheckPageFrame(zr_, in.frame, page_, in.crc)) return Errorf("read page header %d: %w", i, err);
    }
    return FinishFrame(i, in.hdr, write, in.frame, page_, in.crc);
  }
  if (pool_->Full()) {
    if (Error err = FinishOldest()) return err;
  }
  FrameCheckPool::Job& j = pool_->Next();
  j.input = i;
  j.hdr = in.hdr;
  j.write = write;
  j.checked = in.checked;
  j.crc = in.crc;
  j.frame.swap(in.frame);  // the job's old buffer takes the input's next frame
  pool_->Submit();
  return Error();
}

// A checked frame joins its input's sums and, if it won, the merged file
// or the sink (which gets page, its contents).
Error Compactor::FinishFrame(size_t i, const PageHeader& hdr, bool write, base::ConstBytes frame, base::ConstBytes page,
                             uint64_t crc) {
  inputs_[i].dec->AddPage(hdr, crc);
  if (!write) return Error();
  if (sink_ != nullptr) return sink_->Page(hdr.Pgno, hdr.Pgno > cutAfter_[i] ? base::ConstBytes(zeroPage_) : page);
  if (Error err = enc_->EncodeFrame(PageHeader{hdr.Pgno, 0}, frame, crc)) {
    return Errorf("copy page %d header: %w", hdr.Pgno, err);
  }
  return Error();
}

Error Compactor::FinishOldest() {
  FrameCheckPool::Job& j = pool_->Oldest();
  if (j.err) return Errorf("read page header %d: %w", j.input, j.err);
  if (Error err = FinishFrame(j.input, j.hdr, j.write, j.frame, j.page, j.crc)) return err;
  pool_->Pop();
  return Error();
}

Error Compactor::DrainFrames() {
  if (!pool_) return Error();
  while (!pool_->Empty()) {
    if (Error err = FinishOldest()) return err;
  }
  return Error();
}

}  // namespace pgf
