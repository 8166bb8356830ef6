#include "pgf/lz4_frame.h"

#include <lz4.h>
#include <lz4frame.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace pgf {

using base::Error;
using base::IOResult;

namespace {

using namespace lz4layout;

constexpr size_t kLargestBlock = 4 << 20;
constexpr int kFastLevel = 1;  // liblz4's acceleration 1: its default fast compression

constexpr uint8_t kFlagBlockChecksum = 0x10;
constexpr uint8_t kFlagContentSize = 0x08;
constexpr uint8_t kFlagContentChecksum = 0x04;
constexpr uint8_t kFlagDictID = 0x01;

// The checksum errors liblz4 would report, for frames we check ourselves.
const char kBlockChecksumInvalid[] = "lz4: ERROR_blockChecksum_invalid";
const char kContentChecksumInvalid[] = "lz4: ERROR_contentChecksum_invalid";
const char kFrameSizeWrong[] = "lz4: ERROR_frameSize_wrong";

uint64_t ReadLE64(const uint8_t* p) { return uint64_t{ReadLE32(p)} | (uint64_t{ReadLE32(p + 4)} << 32); }

void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The block size the descriptor's BD byte allows. An id outside 4..7 is
// rejected by liblz4 once it sees the whole header; until then the largest
// size bounds what may be fetched.
size_t MaxBlockSize(uint8_t bd) {
  const unsigned id = (bd >> 4) & 7;
  if (id < 4) return kLargestBlock;
  return size_t{1} << (8 + 2 * id);
}

Error LZ4Error(size_t code) { return base::Errorf("lz4: %s", LZ4F_getErrorName(code)); }

}  // namespace

uint8_t lz4layout::PageDescriptorChecksum() {
  static const uint8_t hc = [] {
    const uint8_t flags[2] = {kPageFLG, kPageBD};
    return static_cast<uint8_t>(XXH32::Sum(flags, 2) >> 8);
  }();
  return hc;
}

bool lz4layout::CheckPageFrame(base::ConstBytes frame, base::Bytes page, const uint8_t*& content) {
  constexpr size_t kBlockAt = kDescriptorLen + kWordLen;
  if (frame.size() < kBlockAt + 2 * kWordLen || page.empty() || page.size() > kPageBlock) return false;
  const uint8_t* f = frame.data();
  if (ReadLE32(f) != kFrameMagic || f[4] != kPageFLG || f[5] != kPageBD || f[6] != PageDescriptorChecksum()) {
    return false;
  }
  const uint32_t w = ReadLE32(f + kDescriptorLen);
  const size_t size = w & ~kStoredBlock;
  if (size == 0 || size > kPageBlock || kBlockAt + size + 2 * kWordLen != frame.size()) return false;
  const uint8_t* block = f + kBlockAt;
  if (ReadLE32(block + size) != 0) return false;  // the end mark right after the one block
  if (w & kStoredBlock) {
    if (size != page.size()) return false;
    content = block;
  } else {
    const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(block), reinterpret_cast<char*>(page.data()),
                                        static_cast<int>(size), static_cast<int>(page.size()));
    if (got < 0 || static_cast<size_t>(got) != page.size()) return false;
    content = page.data();
  }
  return XXH32::Sum(content, page.size()) == ReadLE32(block + size + kWordLen);
}

// --- reader -------------------------------------------------------------------

struct LZ4FrameReader::Dctx {
  LZ4F_dctx* ctx = nullptr;
  LZ4F_decompressOptions_t opts{};
  ~Dctx() {
    if (ctx) LZ4F_freeDecompressionContext(ctx);
  }
};

LZ4FrameReader::LZ4FrameReader() : dctx_(std::make_unique<Dctx>()) {
  size_t rc = LZ4F_createDecompressionContext(&dctx_->ctx, LZ4F_VERSION);
  if (LZ4F_isError(rc)) {
    dctx_->ctx = nullptr;
    err_ = LZ4Error(rc);
  }
  // Block and content checksums are ours to check (see the header).
  dctx_->opts.skipChecksums = 1;
  pageHC_ = PageDescriptorChecksum();
}

LZ4FrameReader::~LZ4FrameReader() = default;

void LZ4FrameReader::Reset(base::Reader& r) {
  r_ = &r;
  done_ = false;
  bypass_ = false;
  headerFed_ = false;
  headerComplete_ = false;
  blocks_ = 0;
  produced_ = 0;
  headLen_ = 0;
  content_.Reset();
  inPos_ = inLen_ = 0;
  next_ = Piece::kDescriptor;
  // The shortest header and a size word: every frame has at least these.
  nextLen_ = kDescriptorLen + kWordLen;
  if (dctx_->ctx == nullptr) return;  // err_ stays: the context never came to be
  err_ = Error();
  LZ4F_resetDecompressionContext(dctx_->ctx);
}

IOResult LZ4FrameReader::Fail(size_t n, Error err) {
  err_ = std::move(err);
  return {n, err_};
}

// Fetches the next piece of the frame with one exact-length read and works
// out, from the bytes just read, which piece follows it. The header pieces
// are kept apart from the blocks, so that they can be handed to liblz4 when
// it is needed (see FeedHeader).
Error LZ4FrameReader::Fetch() {
  const bool header = next_ == Piece::kDescriptor || next_ == Piece::kHeaderRest;
  if (!header && nextLen_ > inCap_) {
    // Sized by what the frames need (a page's block for page frames), so
    // that a reader per input of a merge stays small.
    inCap_ = std::max(nextLen_, std::min(2 * inCap_, kLargestBlock + 2 * kWordLen));
    in_ = std::make_unique_for_overwrite<uint8_t[]>(inCap_);
  }
  uint8_t* dst = header ? head_ + headLen_ : in_.get();
  IOResult res = base::ReadFull(*r_, base::Bytes(dst, nextLen_));
  if (res.err) {
    // Any end of the stream is inside the frame: a frame was expected here.
    if (base::Is(res.err, base::ErrEOF)) return base::ErrUnexpectedEOF;
    return res.err;
  }
  if (header) {
    headLen_ += nextLen_;
  } else {
    inPos_ = 0;
    inLen_ = nextLen_;
  }
  switch (next_) {
    case Piece::kDescriptor: {
      const uint32_t magic = ReadLE32(head_);
      if (magic != kFrameMagic) return base::Errorf("lz4: not an LZ4 frame (magic 0x%08x)", magic);
      const uint8_t flg = head_[4];
      blockChecksum_ = (flg & kFlagBlockChecksum) != 0;
      contentChecksum_ = (flg & kFlagContentChecksum) != 0;
      hasContentSize_ = (flg & kFlagContentSize) != 0;
      hasDictID_ = (flg & kFlagDictID) != 0;
      maxBlockSize_ = MaxBlockSize(head_[5]);
      // Exactly the descriptor we write, whose header checksum is known good.
      pageDescriptor_ = flg == kPageFLG && head_[5] == kPageBD && head_[6] == pageHC_;
      // The optional content size and dictionary id push the header
      // checksum and the first size word further out.
      const size_t optional = (hasContentSize_ ? 8 : 0) + (hasDictID_ ? 4 : 0);
      if (optional == 0) return HeaderComplete();
      next_ = Piece::kHeaderRest;
      nextLen_ = optional;
      return Error();
    }
    case Piece::kHeaderRest: return HeaderComplete();
    case Piece::kBlock: {
      ++blocks_;
      blockStored_ = nextStored_;
      const size_t blockLen = inLen_ - kWordLen - (blockChecksum_ ? kWordLen : 0);
      if (Error err = CheckBlockChecksum(blockLen)) return err;
      return PlanAfterBlockSizeWord(in_.get() + inLen_ - kWordLen);
    }
    case Piece::kContentChecksum:
      wantChecksum_ = ReadLE32(in_.get());
      next_ = Piece::kNone;
      nextLen_ = 0;
      return Error();
    case Piece::kNone: break;
  }
  return Error::New("lz4: read past the end of the frame");
}

Error LZ4FrameReader::HeaderComplete() {
  headerComplete_ = true;
  if (hasContentSize_) contentSize_ = ReadLE64(head_ + kDescriptorLen - 1);
  return PlanAfterBlockSizeWord(head_ + headLen_ - kWordLen);
}

// Hands the header and the first size word to liblz4, which checks them and
// then waits for the first block. Our own page descriptor needs no checking
// and is handed over only if liblz4 has to decode the frame after all.
Error LZ4FrameReader::FeedHeader() {
  headerFed_ = true;
  uint8_t none = 0;
  size_t dstSize = 0;
  size_t srcSize = headLen_;
  const size_t hint = LZ4F_decompress(dctx_->ctx, &none, &dstSize, head_, &srcSize, &dctx_->opts);
  if (LZ4F_isError(hint)) return LZ4Error(hint);
  if (srcSize != headLen_ || dstSize != 0) return Error::New("lz4: frame header not taken");
  return Error();
}

// A block size word either ends the blocks (0, the end mark) or announces a
// block; the block is fetched together with its checksum and the size word
// of whatever follows it, which always exists.
Error LZ4FrameReader::PlanAfterBlockSizeWord(const uint8_t* word) {
  const uint32_t w = ReadLE32(word);
  if (w == 0) {
    next_ = contentChecksum_ ? Piece::kContentChecksum : Piece::kNone;
    nextLen_ = contentChecksum_ ? kWordLen : 0;
    return Error();
  }
  const size_t size = w & ~kStoredBlock;
  nextStored_ = (w & kStoredBlock) != 0;
  if (size > maxBlockSize_) {
    return base::Errorf("lz4: block of %d bytes exceeds the frame's maximum of %d", size, maxBlockSize_);
  }
  next_ = Piece::kBlock;
  nextLen_ = size + (blockChecksum_ ? kWordLen : 0) + kWordLen;
  return Error();
}

// The checksum covers the block as stored, compressed or not.
Error LZ4FrameReader::CheckBlockChecksum(size_t blockLen) const {
  if (!blockChecksum_) return Error();
  if (XXH32::Sum(in_.get(), blockLen) != ReadLE32(in_.get() + blockLen)) return Error::New(kBlockChecksumInvalid);
  return Error();
}

// The frame's only block, just fetched whole, decoded straight into dst when
// its content fits there. The header has been checked (by liblz4, or it is
// our own); when this declines, liblz4 gets the block as if nothing had
// happened.
bool LZ4FrameReader::DecodeSingleBlock(base::Bytes dst, size_t& n) {
  if (blocks_ != 1 || next_ == Piece::kBlock || hasDictID_ || dst.empty()) return false;
  const size_t blockLen = inLen_ - kWordLen - (blockChecksum_ ? kWordLen : 0);
  if (blockStored_) {
    if (blockLen > dst.size()) return false;
    std::memcpy(dst.data(), in_.get(), blockLen);
    n = blockLen;
    return true;
  }
  const int cap = static_cast<int>(std::min<size_t>(dst.size(), kLargestBlock));
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(in_.get()), reinterpret_cast<char*>(dst.data()),
                                      static_cast<int>(blockLen), cap);
  if (got < 0) return false;
  n = static_cast<size_t>(got);
  return true;
}

// The frame has ended: what it promised about its content must hold.
Error LZ4FrameReader::Finish() {
  done_ = true;
  if (bypass_ && hasContentSize_ && produced_ != contentSize_) return Error::New(kFrameSizeWrong);
  if (contentChecksum_ && content_.Digest() != wantChecksum_) return Error::New(kContentChecksumInvalid);
  return Error();
}

IOResult LZ4FrameReader::Read(base::Bytes p) {
  if (err_) return {0, err_};
  if (r_ == nullptr) return Fail(0, Error::New("lz4: no frame started"));
  if (done_) return {0, base::ErrEOF};
  size_t out = 0;
  while (out < p.size() && !done_) {
    if (inPos_ == inLen_ && next_ != Piece::kNone) {
      const Piece fetched = next_;
      if (Error err = Fetch()) return Fail(out, std::move(err));
      if (fetched == Piece::kDescriptor || fetched == Piece::kHeaderRest) {
        if (headerComplete_ && !pageDescriptor_) {
          if (Error err = FeedHeader()) return Fail(out, std::move(err));
        }
        continue;
      }
      size_t n = 0;
      if (fetched == Piece::kBlock && DecodeSingleBlock(p.subspan(out), n)) {
        content_.Update(p.data() + out, n);
        produced_ += n;
        out += n;
        inPos_ = inLen_;
        bypass_ = true;
      }
    }
    if (bypass_) {
      // liblz4 is out of the picture for this frame; all that can remain is
      // the content checksum, consumed above.
      inPos_ = inLen_;
      if (next_ == Piece::kNone) {
        if (Error err = Finish()) return Fail(out, std::move(err));
      }
      continue;
    }
    if (!headerFed_) {
      if (Error err = FeedHeader()) return Fail(out, std::move(err));
    }
    size_t dstSize = p.size() - out;
    size_t srcSize = inLen_ - inPos_;
    const size_t hint =
        LZ4F_decompress(dctx_->ctx, p.data() + out, &dstSize, in_.get() + inPos_, &srcSize, &dctx_->opts);
    if (LZ4F_isError(hint)) return Fail(out, LZ4Error(hint));
    content_.Update(p.data() + out, dstSize);
    produced_ += dstSize;
    inPos_ += srcSize;
    out += dstSize;
    if (hint == 0) {
      // liblz4 and our walk of the structure must agree on where it ends.
      if (inPos_ != inLen_ || next_ != Piece::kNone) return Fail(out, Error::New("lz4: frame ends early"));
      if (Error err = Finish()) return Fail(out, std::move(err));
    } else if (dstSize == 0 && srcSize == 0) {
      // Nothing left to give it, yet it wants more: the structure we walked
      // ended before liblz4's view of the frame did.
      return Fail(out, Error::New("lz4: frame incomplete"));
    }
  }
  if (out == 0 && done_) return {0, base::ErrEOF};
  return {out, Error()};
}

// --- writer -------------------------------------------------------------------

struct LZ4FrameWriter::Cctx {
  LZ4_stream_t stream;  // the compressor's state, reused for every block
  uint8_t descriptor[7];
};

LZ4FrameWriter::LZ4FrameWriter() : cctx_(std::make_unique<Cctx>()) {
  LZ4_initStream(&cctx_->stream, sizeof cctx_->stream);
  uint8_t* d = cctx_->descriptor;
  PutLE32(d, kFrameMagic);
  d[4] = kPageFLG;
  d[5] = kPageBD;
  d[6] = PageDescriptorChecksum();
  cap_ = sizeof cctx_->descriptor + kWordLen + static_cast<size_t>(LZ4_compressBound(kPageBlock)) + 2 * kWordLen;
  buf_ = std::make_unique_for_overwrite<uint8_t[]>(cap_);
}

LZ4FrameWriter::~LZ4FrameWriter() = default;

void LZ4FrameWriter::Release() {
  cctx_.reset();
  open_ = false;
}

void LZ4FrameWriter::Reserve(size_t extra) {
  if (cap_ - len_ >= extra) return;
  size_t cap = std::max(cap_ * 2, len_ + extra);
  auto grown = std::make_unique_for_overwrite<uint8_t[]>(cap);
  std::memcpy(grown.get(), buf_.get(), len_);
  buf_ = std::move(grown);
  cap_ = cap;
}

Error LZ4FrameWriter::Begin() {
  if (!cctx_) return Error::New("lz4: writer released");
  std::memcpy(buf_.get(), cctx_->descriptor, sizeof cctx_->descriptor);
  len_ = sizeof cctx_->descriptor;
  content_.Reset();
  open_ = true;
  return Error();
}

// Each block is compressed on its own; a block that does not shrink is stored
// as it is. The one-shot compressor (rather than a reset stream) picks
// 16-bit match tables for inputs under 64 KiB, which is markedly faster on
// pages.
Error LZ4FrameWriter::Write(base::ConstBytes data) {
  if (!open_) return Error::New("lz4: frame not started");
  content_.Update(data.data(), data.size());
  while (!data.empty()) {
    const size_t size = std::min(data.size(), kPageBlock);
    Reserve(kWordLen + size);
    uint8_t* word = buf_.get() + len_;
    const int n = LZ4_compress_fast_extState(&cctx_->stream, reinterpret_cast<const char*>(data.data()),
                                             reinterpret_cast<char*>(word + kWordLen), static_cast<int>(size),
                                             static_cast<int>(size) - 1, kFastLevel);
    if (n > 0) {
      PutLE32(word, static_cast<uint32_t>(n));
      len_ += kWordLen + static_cast<size_t>(n);
    } else {
      PutLE32(word, static_cast<uint32_t>(size) | kStoredBlock);
      std::memcpy(word + kWordLen, data.data(), size);
      len_ += kWordLen + size;
    }
    data = data.subspan(size);
  }
  return Error();
}

Error LZ4FrameWriter::Close() {
  if (!open_) return Error::New("lz4: frame not started");
  Reserve(2 * kWordLen);
  PutLE32(buf_.get() + len_, 0);  // end mark
  PutLE32(buf_.get() + len_ + kWordLen, content_.Digest());
  len_ += 2 * kWordLen;
  open_ = false;
  return Error();
}

}  // namespace pgf
