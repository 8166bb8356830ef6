#include "pgf/decoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "pgf/page_frame.h"

namespace pgf {

using base::Bytes;
using base::Errorf;
using base::IOResult;

namespace {

const Error ErrExpectedLZ4EndFrame = Error::New("expected lz4 end frame");

// The part of a file after its end-of-pages marker is read through this
// window. The file checksum covers every byte of that part except the last
// 8, and which bytes are the last 8 is only known at the end of the stream,
// so the window hashes each byte as soon as 8 newer ones have arrived and
// holds back the final 8. It serves the same bytes, in order, to the index
// and trailer reading, and keeps nothing else: memory stays fixed however
// much follows the marker.
class TailWindow final : public ByteStream {
 public:
  TailWindow(base::Reader& r, uint64_t& crc)
      : r_(r), crc_(crc), buf_(std::make_unique_for_overwrite<uint8_t[]>(kCap)) {}

  IOResult Read(Bytes p) override {
    if (p.empty()) return {};
    while (served_ == end_) {
      if (err_) return {0, err_};
      if (eof_) return {0, base::ErrEOF};
      Fill();
    }
    const size_t n = std::min(p.size(), end_ - served_);
    std::memcpy(p.data(), buf_.get() + served_, n);
    served_ += n;
    return {n, Error()};
  }

  Error ReadByte(uint8_t& b) override {
    if (served_ < end_) {
      b = buf_[served_++];
      return Error();
    }
    return base::ReadFull(*this, Bytes(&b, 1)).err;
  }

  // Passes over the rest of the stream, hashing it, up to its end or first error.
  void Drain() {
    while (!eof_ && !err_) {
      served_ = end_;
      Fill();
    }
  }

  // The stream's own failure, other than its end.
  const Error& StreamError() const { return err_; }
  int64_t Hashed() const { return hashedTotal_; }

 private:
  static constexpr size_t kCap = 64 << 10;
  static constexpr size_t kHoldBack = ChecksumSize;

  void Fill() {
    // Keep what is not yet served or not yet hashed (at most kHoldBack bytes
    // once everything has been served), then top up from the stream.
    const size_t keep = std::min(served_, hashed_);
    std::memmove(buf_.get(), buf_.get() + keep, end_ - keep);
    served_ -= keep;
    hashed_ -= keep;
    end_ -= keep;
    IOResult res = r_.Read(Bytes(buf_.get() + end_, kCap - end_));
    end_ += res.n;
    if (res.err) {
      if (base::Is(res.err, base::ErrEOF)) {
        eof_ = true;
      } else {
        err_ = res.err;
      }
    }
    if (end_ - hashed_ > kHoldBack) {
      const size_t n = end_ - kHoldBack - hashed_;
      crc_ = crc64::Update(crc_, buf_.get() + hashed_, n);
      hashed_ += n;
      hashedTotal_ += static_cast<int64_t>(n);
    }
  }

  base::Reader& r_;
  uint64_t& crc_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t served_ = 0;  // next byte to serve
  size_t hashed_ = 0;  // first byte not yet hashed
  size_t end_ = 0;     // end of the bytes read
  bool eof_ = false;
  Error err_;
  int64_t hashedTotal_ = 0;
};

}  // namespace

Decoder::Decoder(base::Reader& r) : r_(r) {}

std::unique_ptr<Decoder> NewDecoder(base::Reader& r) { return std::make_unique<Decoder>(r); }

std::string_view Decoder::StateName(State s) {
  switch (s) {
    case State::kHeader: return "header";
    case State::kPage: return "page";
    case State::kClose: return "close";
    case State::kClosed: return "closed";
  }
  return "?";
}

Error Decoder::DecodeHeader() {
  uint8_t b[HeaderSize];
  if (IOResult res = base::ReadFull(r_, b); res.err) return res.err;
  if (Error err = header_.UnmarshalBinary(b)) return Errorf("unmarshal header: %w", err);
  hash_ = crc64::Update(hash_, b, sizeof b);
  shift_ = crc64::PageShift(header_.PageSize);
  n_ += HeaderSize;
  state_ = State::kPage;
  if (Error err = header_.Validate()) return err;
  if (!header_.NoChecksum()) chksum_ = ChecksumFlag;
  return Error();
}

// Whether a page header may be read now: ErrEOF once the pages have ended.
Error Decoder::CheckPageState() const {
  switch (state_) {
    case State::kClosed: return ErrDecoderClosed;
    case State::kClose: return base::ErrEOF;
    case State::kPage: return Error();
    default: return Errorf("cannot read page header, expected %s", StateName(state_));
  }
}

Error Decoder::DecodePage(PageHeader& hdr, Bytes data) {
  if (Error err = CheckPageState()) return err;
  if (data.size() != header_.PageSize) {
    return Errorf("invalid page buffer size: %d, expecting %d", data.size(), header_.PageSize);
  }

  uint8_t b[PageHeaderSize];
  if (IOResult res = base::ReadFull(r_, b); res.err) return res.err;
  hdr.Pgno = GetU32(b);
  hdr.Flags = GetU16(b + 4);
  hash_ = crc64::Update(hash_, b, sizeof b);
  n_ += PageHeaderSize;
  if (hdr.IsZero()) {
    state_ = State::kClose;
    return base::ErrEOF;
  }
  if (Error err = hdr.Validate()) return err;
  return DecodeFrame(r_, data, hdr.Pgno);
}

// Decodes the page frame that follows a page header on r and accounts for it.
Error Decoder::DecodeFrame(base::Reader& r, Bytes data, uint32_t pgno) {
  if (Error err = ReadPageFrameContent(zr_, r, data)) return err;
  const bool counted = header_.IsSnapshot() && !header_.NoChecksum() && pgno != header_.LockPgno();
  Checksum page = 0;
  HashPage(pgno, data, counted, page);
  n_ += header_.PageSize;
  ++pageN_;
  if (Error err = CheckPageFrameEnd(zr_)) return err;
  if (counted) chksum_ = (chksum_ ^ page) | ChecksumFlag;
  return Error();
}

// Feeds the page to the file checksum and, when asked, computes its page
// checksum, with one pass over the data where the page size allows.
void Decoder::HashPage(uint32_t pgno, base::ConstBytes data, bool pageChecksum, Checksum& page) {
  if (shift_ == nullptr) {
    hash_ = crc64::Update(hash_, data.data(), data.size());
    if (pageChecksum) page = ChecksumPageWithHasher(pageHash_, pgno, data);
    return;
  }
  const uint64_t body = crc64::Update(0, data.data(), data.size());
  hash_ = (*shift_)(hash_) ^ body;
  if (pageChecksum) {
    uint8_t be[4];
    PutU32(be, pgno);
    const uint64_t head = crc64::Update(crc64::kInit, be, sizeof be);
    page = crc64::Finish((*shift_)(head) ^ body) | ChecksumFlag;
  }
}

// Decompresses one page frame straight into data.
Error ReadPageFrameContent(LZ4FrameReader& zr, base::Reader& r, Bytes data) {
  zr.Reset(r);
  if (IOResult res = base::ReadFull(zr, data); res.err) {
    // A frame with no content is a page cut short, not the end of the pages.
    if (base::Is(res.err, base::ErrEOF)) return base::ErrUnexpectedEOF;
    return res.err;
  }
  return Error();
}

// The frame must end exactly after the page; asking for one more byte also
// consumes its end mark and content checksum.
Error CheckPageFrameEnd(LZ4FrameReader& zr) {
  uint8_t extra;
  IOResult res = zr.Read(Bytes(&extra, 1));
  if (res.n != 0 || !base::Is(res.err, base::ErrEOF)) return Errorf("read lz4 trailer: %w", ErrExpectedLZ4EndFrame);
  return Error();
}

// Everything after the end-of-pages marker is the page index, then the
// trailer. The file checksum covers all of it but the last 8 bytes of the
// stream, which in a well-formed file are the trailer's FileChecksum; bytes
// after the trailer move the last 8 away from it, so such a file fails the
// comparison. Errors are reported in the order that reading everything
// first would give: a stream failure anywhere, then the index, then a short
// trailer, then the checksums.
Error Decoder::Close() {
  if (state_ == State::kClosed) return Error();
  if (state_ != State::kClose) return Errorf("cannot close, expected %s", StateName(state_));
  if (markerPending_) {
    // ReadPageFrame's caller has taken every page in by now.
    const uint8_t marker[PageHeaderSize] = {};
    hash_ = crc64::Update(hash_, marker, sizeof marker);
    n_ += PageHeaderSize;
    markerPending_ = false;
  }

  TailWindow tail(r_, hash_);
  Error indexErr;
  if (indexVisitor_) {
    indexErr = ReadPageIndex(tail, 0, header_.MinTXID, header_.MaxTXID, indexVisitor_);
  } else if (Result<pgf::PageIndex> index =
                 DecodePageIndex(tail, 0, header_.MinTXID, header_.MaxTXID, static_cast<size_t>(pageN_))) {
    pageIndex_ = std::move(*index);
  } else {
    indexErr = index.error();
  }
  Error trailerErr;
  if (!indexErr) {
    uint8_t b[TrailerSize];
    if (IOResult res = base::ReadFull(tail, b); res.err) {
      trailerErr = res.err;
    } else {
      trailer_.PostApplyChecksum = GetU64(b);
      trailer_.FileChecksum = GetU64(b + TrailerChecksumOffset);
    }
  }
  tail.Drain();
  n_ += tail.Hashed();

  if (tail.StreamError()) return Errorf("read all: %w", tail.StreamError());
  if (indexErr) return Errorf("read page index: %w", indexErr);
  if (trailerErr) return trailerErr;
  if ((crc64::Finish(hash_) | ChecksumFlag) != trailer_.FileChecksum) return ErrChecksumMismatch;
  if (header_.IsSnapshot() && !header_.NoChecksum() && trailer_.PostApplyChecksum != chksum_) {
    return Errorf("post-apply checksum in trailer (%s) does not match calculated checksum (%s)",
                  trailer_.PostApplyChecksum, chksum_);
  }
  state_ = State::kClosed;
  return Error();
}

Error Decoder::Verify(int threads) {
  if (Error err = DecodeHeader()) return Errorf("decode header: %w", err);
  if (threads < 0) threads = DefaultCheckThreads();
  if (PageCheckResult res = CheckPages({}, threads); res.err) return Errorf("decode page %d: %w", res.page, res.err);
  if (Error err = Close()) return Errorf("close reader: %w", err);
  return Error();
}

Error Decoder::DecodeDatabaseTo(base::Writer& w) {
  if (Error err = DecodeHeader()) return Errorf("decode header: %w", err);
  if (!header_.IsSnapshot()) return Error::New("cannot decode non-snapshot PGF file to SQLite database");

  std::vector<uint8_t> buf(header_.PageSize);
  const uint32_t lockPgno = header_.LockPgno();
  PageHeader hdr;
  for (uint32_t p = 1; p <= header_.Commit && p != 0; ++p) {
    if (p == lockPgno) {
      std::fill(buf.begin(), buf.end(), 0);
    } else {
      if (Error err = DecodePage(hdr, buf)) return Errorf("decode page %d: %w", p, err);
      if (hdr.Pgno != p) return Errorf("unexpected pgno while decoding page: read %d, expected %d", hdr.Pgno, p);
    }
    if (Error err = base::WriteAll(w, buf)) return Errorf("write page %d: %w", p, err);
  }

  Error err = DecodePage(hdr, buf);
  if (err.ok()) return Errorf("unexpected page %d after commit %d", hdr.Pgno, header_.Commit);
  if (!base::Is(err, base::ErrEOF)) return Errorf("unexpected error decoding after end of database: %w", err);
  if (Error err = Close()) return Errorf("close decoder: %w", err);
  return Error();
}

}  // namespace pgf
