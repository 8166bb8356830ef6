#include "pgf/lz4_frame.h"

#include <lz4frame.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace pgf {

using base::Error;
using base::IOResult;

namespace {

constexpr uint32_t kFrameMagic = 0x184D2204;
constexpr size_t kDescriptorLen = 6;  // magic, FLG, BD
constexpr size_t kWordLen = 4;        // block size word, block and content checksums
constexpr size_t kLargestBlock = 4 << 20;

constexpr uint8_t kFlagBlockChecksum = 0x10;
constexpr uint8_t kFlagContentSize = 0x08;
constexpr uint8_t kFlagContentChecksum = 0x04;
constexpr uint8_t kFlagDictID = 0x01;

uint32_t ReadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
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

LZ4F_preferences_t PagePreferences() {
  LZ4F_preferences_t prefs = LZ4F_INIT_PREFERENCES;
  prefs.frameInfo.blockSizeID = LZ4F_max64KB;
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  prefs.frameInfo.contentSize = 0;
  prefs.compressionLevel = 0;
  // Compress straight from the caller's data instead of staging it.
  prefs.autoFlush = 1;
  return prefs;
}

}  // namespace

// --- reader -------------------------------------------------------------------

struct LZ4FrameReader::Dctx {
  LZ4F_dctx* ctx = nullptr;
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
  // Room for a 64 KiB block with its words; larger blocks grow it on demand.
  inCap_ = (64 << 10) + 3 * kWordLen;
  in_ = std::make_unique_for_overwrite<uint8_t[]>(inCap_);
}

LZ4FrameReader::~LZ4FrameReader() = default;

void LZ4FrameReader::Reset(base::Reader& r) {
  r_ = &r;
  done_ = false;
  inPos_ = inLen_ = 0;
  next_ = Piece::kDescriptor;
  nextLen_ = kDescriptorLen;
  if (dctx_->ctx == nullptr) return;  // err_ stays: the context never came to be
  err_ = Error();
  LZ4F_resetDecompressionContext(dctx_->ctx);
}

IOResult LZ4FrameReader::Fail(size_t n, Error err) {
  err_ = std::move(err);
  return {n, err_};
}

// Fetches the next piece of the frame with one exact-length read and works
// out, from the bytes just read, which piece follows it.
Error LZ4FrameReader::Fetch() {
  if (nextLen_ > inCap_) {
    inCap_ = nextLen_;
    in_ = std::make_unique_for_overwrite<uint8_t[]>(inCap_);
  }
  IOResult res = base::ReadFull(*r_, base::Bytes(in_.get(), nextLen_));
  if (res.err) {
    // Any end of the stream is inside the frame: a frame was expected here.
    if (base::Is(res.err, base::ErrEOF)) return base::ErrUnexpectedEOF;
    return res.err;
  }
  inPos_ = 0;
  inLen_ = nextLen_;
  const uint8_t* p = in_.get();
  switch (next_) {
    case Piece::kDescriptor: {
      const uint32_t magic = ReadLE32(p);
      if (magic != kFrameMagic) return base::Errorf("lz4: not an LZ4 frame (magic 0x%08x)", magic);
      const uint8_t flg = p[4];
      blockChecksum_ = (flg & kFlagBlockChecksum) != 0;
      contentChecksum_ = (flg & kFlagContentChecksum) != 0;
      maxBlockSize_ = MaxBlockSize(p[5]);
      next_ = Piece::kHeaderRest;
      // Optional content size and dictionary id, the header checksum byte,
      // then the first block's size word.
      nextLen_ = ((flg & kFlagContentSize) ? 8 : 0) + ((flg & kFlagDictID) ? 4 : 0) + 1 + kWordLen;
      return Error();
    }
    case Piece::kHeaderRest:
    case Piece::kBlock:
      return PlanAfterBlockSizeWord(p + inLen_ - kWordLen);
    case Piece::kContentChecksum:
      next_ = Piece::kNone;
      nextLen_ = 0;
      return Error();
    case Piece::kNone:
      break;
  }
  return Error::New("lz4: read past the end of the frame");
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
  const size_t size = w & 0x7FFFFFFFu;  // the top bit marks a stored block
  if (size > maxBlockSize_) {
    return base::Errorf("lz4: block of %d bytes exceeds the frame's maximum of %d", size, maxBlockSize_);
  }
  next_ = Piece::kBlock;
  nextLen_ = size + (blockChecksum_ ? kWordLen : 0) + kWordLen;
  return Error();
}

IOResult LZ4FrameReader::Read(base::Bytes p) {
  if (err_) return {0, err_};
  if (r_ == nullptr) return Fail(0, Error::New("lz4: no frame started"));
  if (done_) return {0, base::ErrEOF};
  size_t out = 0;
  while (out < p.size() && !done_) {
    if (inPos_ == inLen_ && next_ != Piece::kNone) {
      if (Error err = Fetch()) return Fail(out, std::move(err));
    }
    size_t dstSize = p.size() - out;
    size_t srcSize = inLen_ - inPos_;
    const size_t hint =
        LZ4F_decompress(dctx_->ctx, p.data() + out, &dstSize, in_.get() + inPos_, &srcSize, nullptr);
    if (LZ4F_isError(hint)) return Fail(out, LZ4Error(hint));
    inPos_ += srcSize;
    out += dstSize;
    if (hint == 0) {
      done_ = true;
      // liblz4 and our walk of the structure must agree on where it ends.
      if (inPos_ != inLen_ || next_ != Piece::kNone) return Fail(out, Error::New("lz4: frame ends early"));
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
  LZ4F_cctx* ctx = nullptr;
  LZ4F_preferences_t prefs = PagePreferences();
  ~Cctx() {
    if (ctx) LZ4F_freeCompressionContext(ctx);
  }
};

LZ4FrameWriter::LZ4FrameWriter() : cctx_(std::make_unique<Cctx>()) {
  if (LZ4F_isError(LZ4F_createCompressionContext(&cctx_->ctx, LZ4F_VERSION))) cctx_->ctx = nullptr;
  cap_ = LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(64 << 10, &cctx_->prefs);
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
  if (!cctx_ || cctx_->ctx == nullptr) return Error::New("lz4: no compression context");
  len_ = 0;
  Reserve(LZ4F_HEADER_SIZE_MAX);
  const size_t n = LZ4F_compressBegin(cctx_->ctx, buf_.get(), cap_, &cctx_->prefs);
  if (LZ4F_isError(n)) return LZ4Error(n);
  len_ = n;
  open_ = true;
  return Error();
}

Error LZ4FrameWriter::Write(base::ConstBytes data) {
  if (!open_) return Error::New("lz4: frame not started");
  Reserve(LZ4F_compressBound(data.size(), &cctx_->prefs));
  const size_t n = LZ4F_compressUpdate(cctx_->ctx, buf_.get() + len_, cap_ - len_, data.data(), data.size(), nullptr);
  if (LZ4F_isError(n)) return LZ4Error(n);
  len_ += n;
  return Error();
}

Error LZ4FrameWriter::Close() {
  if (!open_) return Error::New("lz4: frame not started");
  Reserve(LZ4F_compressBound(0, &cctx_->prefs));
  const size_t n = LZ4F_compressEnd(cctx_->ctx, buf_.get() + len_, cap_ - len_, nullptr);
  if (LZ4F_isError(n)) return LZ4Error(n);
  len_ += n;
  open_ = false;
  return Error();
}

}  // namespace pgf
