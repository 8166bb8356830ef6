// The decoder's page walk: in turn on this thread, or on workers
// (page_walk.cpp), which see the decoder through WalkHost alone.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "pgf/decoder.h"
#include "pgf/page_walk.h"
#include "pgf/worker_ring.h"

namespace pgf {

using base::Bytes;
using base::IOResult;

IOResult Decoder::Input::Read(Bytes p) {
  while (piece_ < back_.pieces.size()) {
    ReadAhead::Piece& b = back_.pieces[piece_];
    if (b.bytes.empty()) {
      b.buf.reset();
      ++piece_;
      continue;
    }
    if (p.empty()) return {};
    const size_t n = std::min(p.size(), b.bytes.size());
    std::memcpy(p.data(), b.bytes.data(), n);
    b.bytes = b.bytes.subspan(n);
    used_ += static_cast<int64_t>(n);
    return {n, Error()};
  }
  if (back_.err) return {0, back_.err};
  IOResult res = r_.Read(p);
  used_ += static_cast<int64_t>(res.n);
  return res;
}

void Decoder::Input::Unread(ReadAhead back) {
  for (const ReadAhead::Piece& b : back.pieces) used_ -= static_cast<int64_t>(b.bytes.size());
  back_ = std::move(back);
  piece_ = 0;
}

int Decoder::DefaultCheckThreads() { return DefaultWorkerThreads(); }

Decoder::PageCheckResult Decoder::CheckPagesInOrder(const PageCheckHooks& hooks) {
  std::vector<uint8_t> buf(header_.PageSize);
  for (int i = 0;; ++i) {
    if (hooks.before) {
      if (Error err = hooks.before()) return {err, i, false};
    }
    PageHeader hdr;
    Error err = DecodePage(hdr, buf);
    if (base::Is(err, base::ErrEOF)) return {};
    if (err) return {err, i, true};
    if (hooks.after) {
      if (Error err = hooks.after(hdr)) return {err, i, false};
    }
  }
}

// What a walk on workers may do to the decoder: read its input, feed its
// sums, decode a frame the workers cannot take, and end the pages.
class Decoder::WalkHost final : public PageWalkHost {
 public:
  explicit WalkHost(Decoder& d) : d_(d), start_(d.r_.Used()), frameShift_(*crc64::FrameShift(d.header_.PageSize)) {
    d_.walkAt_ = start_;
  }

  base::Reader& Stream() override { return d_.r_; }
  void SetWalked(int64_t n) override { d_.walkAt_ = start_ + n; }
  void GiveBack(ReadAhead rest) override {
    d_.r_.Unread(std::move(rest));
    d_.walkAt_ = -1;
  }
  void AddPageHeader(const uint8_t* head) override {
    d_.hash_ = crc64::Update(d_.hash_, head, PageHeaderSize);
    d_.n_ += PageHeaderSize;
  }
  void AddCheckedFrames(const CheckedFrames& run) override {
    for (size_t k = 0; k < run.count; ++k) d_.hash_ = frameShift_(d_.hash_);
    d_.hash_ ^= run.hash;
    d_.n_ += static_cast<int64_t>(run.count) * (PageHeaderSize + d_.header_.PageSize);
    d_.pageN_ += static_cast<int>(run.count);
    if (run.anyCounted) d_.chksum_ = (d_.chksum_ ^ run.pages) | ChecksumFlag;
  }
  Error DecodeFrame(base::Reader& r, Bytes data, uint32_t pgno) override { return d_.DecodeFrame(r, data, pgno); }
  void EndPages() override { d_.state_ = State::kClose; }

 private:
  Decoder& d_;
  const int64_t start_;  // the decoder's position when the walk started
  const crc64::ZeroShift& frameShift_;
};

Decoder::PageCheckResult Decoder::CheckPages(const PageCheckHooks& hooks, int threads) {
  if (threads <= 0 || shift_ == nullptr || state_ != State::kPage) return CheckPagesInOrder(hooks);
  WalkHost host(*this);
  PageCheckResult res = WalkPagesOnWorkers(host, header_, *shift_, hooks, threads);
  // The end of the stream where a page header should start ends the walk,
  // as DecodePage's ErrEOF does.
  if (res.decoder && base::Is(res.err, base::ErrEOF)) return {};
  return res;
}

}  // namespace pgf
