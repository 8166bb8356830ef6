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
  if (!back_.empty()) {
    const size_t n = std::min(p.size(), back_.size());
    std::memcpy(p.data(), back_.data(), n);
    back_ = back_.subspan(n);
    if (back_.empty()) backBuf_.reset();
    used_ += static_cast<int64_t>(n);
    return {n, Error()};
  }
  if (backErr_) return {0, backErr_};
  IOResult res = r_.Read(p);
  used_ += static_cast<int64_t>(res.n);
  return res;
}

void Decoder::Input::Unread(std::unique_ptr<uint8_t[]> buf, base::ConstBytes p, Error err) {
  backBuf_ = std::move(buf);
  back_ = p;
  backErr_ = std::move(err);
  used_ -= static_cast<int64_t>(p.size());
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
  explicit WalkHost(Decoder& d) : d_(d), frameShift_(*crc64::FrameShift(d.header_.PageSize)) {}

  base::Reader& Stream() override { return d_.r_; }
  void SetAhead(size_t n) override { d_.ahead_ = static_cast<int64_t>(n); }
  void GiveBack(std::unique_ptr<uint8_t[]> buf, base::ConstBytes rest, Error err) override {
    d_.r_.Unread(std::move(buf), rest, std::move(err));
    d_.ahead_ = 0;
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
