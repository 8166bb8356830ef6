// The decoder read frame by frame, for a caller that checks the frames
// elsewhere: ReadPageFrame only measures a frame of our writer's layout, and
// AddPage takes its CRC into the sums once the caller has checked it. The
// checks are the sequential ones (CheckPageFrame runs the same frame code on
// the frame's bytes), and a frame of any other layout, or one the stream
// ends or fails inside, is decoded here from the bytes read so far and then
// the stream, so its errors are DecodePage's, and handed on compressed anew
// in our layout.
#include <algorithm>
#include <cstring>
#include <vector>

#include "pgf/decoder.h"
#include "pgf/page_frame.h"

namespace pgf {

using base::Bytes;
using base::ConstBytes;
using base::IOResult;

namespace {

using namespace lz4layout;

constexpr size_t kFrameHead = kDescriptorLen + kWordLen;

// Serves the bytes already in frame, then the stream's error met while
// reading them (if any), then the stream itself. What it reads from the
// stream is not kept: a frame of another layout may be of any length.
class ResumeReader final : public base::Reader {
 public:
  ResumeReader(base::Reader& r, const std::vector<uint8_t>& frame, Error err)
      : r_(r), frame_(frame), err_(std::move(err)) {}
  IOResult Read(Bytes p) override {
    if (p.empty()) return {};
    if (served_ < frame_.size()) {
      const size_t n = std::min(p.size(), frame_.size() - served_);
      std::memcpy(p.data(), frame_.data() + served_, n);
      served_ += n;
      return {n, Error()};
    }
    if (err_) return {0, err_};
    return r_.Read(p);
  }

 private:
  base::Reader& r_;
  const std::vector<uint8_t>& frame_;
  size_t served_ = 0;
  Error err_;
};

// Appends up to n bytes of r to frame; false (with the stream's error) when
// the stream ends or fails first.
bool appendFull(base::Reader& r, std::vector<uint8_t>& frame, size_t n, Error& err) {
  const size_t start = frame.size();
  frame.resize(start + n);
  IOResult res = base::ReadFull(r, Bytes(frame.data() + start, n));
  frame.resize(start + res.n);
  if (res.err) {
    // ReadFull's "unexpected" end is the stream's plain end to a reader
    // that carries on from here.
    err = base::Is(res.err, base::ErrUnexpectedEOF) ? base::ErrEOF : res.err;
    return false;
  }
  return true;
}

}  // namespace

size_t OurPageFrameLen(ConstBytes p) {
  if (p.size() < kFrameHead) return 0;
  const uint8_t* d = p.data();
  if (ReadLE32(d) != kFrameMagic || d[4] != kPageFLG || d[5] != kPageBD || d[6] != PageDescriptorChecksum()) return 0;
  const uint32_t w = ReadLE32(d + kDescriptorLen);
  const size_t size = w & ~kStoredBlock;
  if (w == 0 || size > kPageBlock) return 0;
  return kFrameHead + size + 2 * kWordLen;
}

namespace {

// Checks the frame and points content at the page's contents: in page, or
// in the frame for a stored block of our layout.
Error checkFrame(LZ4FrameReader& zr, ConstBytes frame, Bytes page, const uint8_t*& content, uint64_t& crc) {
  // A sound frame of our layout is checked where it lies; any other goes
  // through the frame reader, whose error is the sequential path's.
  if (!lz4layout::CheckPageFrame(frame, page, content)) {
    base::BytesReader mem(frame);
    if (Error err = ReadPageFrameContent(zr, mem, page)) return err;
    if (Error err = CheckPageFrameEnd(zr)) return err;
    content = page.data();
  }
  crc = crc64::Update(0, content, page.size());
  return Error();
}

}  // namespace

Error CheckPageFrame(LZ4FrameReader& zr, ConstBytes frame, Bytes page, uint64_t& crc) {
  const uint8_t* content = nullptr;
  return checkFrame(zr, frame, page, content, crc);
}

Error DecodePageFrame(LZ4FrameReader& zr, ConstBytes frame, Bytes page, uint64_t& crc) {
  const uint8_t* content = nullptr;
  if (Error err = checkFrame(zr, frame, page, content, crc)) return err;
  if (content != page.data()) std::memcpy(page.data(), content, page.size());
  return Error();
}

Error Decoder::ReadPageFrame(PageHeader& hdr, std::vector<uint8_t>& frame, bool& checked, uint64_t& crc) {
  if (Error err = CheckPageState()) return err;
  uint8_t b[PageHeaderSize];
  if (IOResult res = base::ReadFull(r_, b); res.err) return res.err;
  hdr.Pgno = GetU32(b);
  hdr.Flags = GetU16(b + 4);
  if (hdr.IsZero()) {
    state_ = State::kClose;
    markerPending_ = true;
    return base::ErrEOF;
  }
  if (Error err = hdr.Validate()) return err;

  // Our layout: the descriptor and block size word give the length, and the
  // end mark after the block must be there.
  frame.clear();
  // Room for the longest frame a page of this size has: the buffers the
  // caller passes round then stop growing after their first frames.
  frame.reserve(MaxPageFrameLen(header_.PageSize));
  Error streamErr;
  if (appendFull(r_, frame, kFrameHead, streamErr)) {
    if (const size_t len = OurPageFrameLen(frame); len != 0) {
      if (appendFull(r_, frame, len - kFrameHead - kWordLen, streamErr) &&
          ReadLE32(frame.data() + frame.size() - kWordLen) == 0 && appendFull(r_, frame, kWordLen, streamErr)) {
        checked = false;
        return Error();
      }
    }
  }
  // Anything else is decoded here, as DecodePage would, from the bytes
  // already taken and then the stream, and handed on compressed anew in our
  // layout, whose length a page bounds.
  pageBuf_.resize(header_.PageSize);
  {
    ResumeReader rest(r_, frame, std::move(streamErr));
    if (Error err = ReadPageFrameContent(zr_, rest, pageBuf_)) return err;
    if (Error err = CheckPageFrameEnd(zr_)) return err;
  }
  crc = crc64::Update(0, pageBuf_.data(), pageBuf_.size());
  if (!reframe_) reframe_ = std::make_unique<LZ4FrameWriter>();
  if (Error err = reframe_->Begin()) return err;
  if (Error err = reframe_->Write(pageBuf_)) return err;
  if (Error err = reframe_->Close()) return err;
  const ConstBytes ours = reframe_->Frame();
  frame.assign(ours.begin(), ours.end());
  checked = true;
  return Error();
}

void Decoder::AddPage(const PageHeader& hdr, uint64_t crc) {
  uint8_t b[PageHeaderSize];
  hdr.MarshalTo(b);
  hash_ = crc64::Update(hash_, b, sizeof b);
  hash_ = (*shift_)(hash_) ^ crc;
  n_ += PageHeaderSize + header_.PageSize;
  ++pageN_;
  if (header_.IsSnapshot() && !header_.NoChecksum() && hdr.Pgno != header_.LockPgno()) {
    uint8_t be[4];
    PutU32(be, hdr.Pgno);
    const uint64_t head = crc64::Update(crc64::kInit, be, sizeof be);
    chksum_ = (chksum_ ^ (crc64::Finish((*shift_)(head) ^ crc) | ChecksumFlag)) | ChecksumFlag;
  }
}

}  // namespace pgf
