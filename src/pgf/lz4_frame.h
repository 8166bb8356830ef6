// One LZ4 frame at a time, over liblz4.
//
// LZ4FrameReader decompresses exactly one frame from a stream and takes from
// that stream exactly the bytes of the frame: a page's frame is followed at
// once by the next page header, and page index offsets are file positions, so
// a read-ahead of even one byte would corrupt the caller's view of the file.
// It walks the frame's structure itself (descriptor, each block's size word,
// block, optional block checksum, end mark, optional content checksum) and
// fetches each piece with an exact-length read. liblz4's frame decoder parses
// and checks the header and blocks (header checksum, block size limits,
// content size, linked blocks); the block and content checksums are checked
// here with our own XXH32, which is much faster than the one liblz4 runs. A
// frame of one block whose content fits the caller's buffer (every page
// frame) is decoded straight into that buffer.
//
// LZ4FrameWriter compresses one buffer into one complete frame with the
// settings every PGF writer uses: 64 KiB maximum block, fast level,
// independent blocks, content checksum, no block checksums, no content size
// (descriptor bytes FLG 0x64, BD 0x40). The frame layout is fixed by those
// settings, so it is written here around liblz4's block compressor; one
// compression state serves every frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/io.h"
#include "pgf/xxh32.h"

namespace pgf {

// The layout of the frame our writer makes of one page, for the code that
// recognises such frames without liblz4: descriptor (magic, FLG, BD, header
// checksum byte), one block of at most 64 KiB (stored as it is when it does
// not shrink), the end mark and the content checksum.
namespace lz4layout {

inline constexpr uint32_t kFrameMagic = 0x184D2204;
inline constexpr uint8_t kPageFLG = 0x64;    // version 01, independent blocks, content checksum
inline constexpr uint8_t kPageBD = 0x40;     // blocks of at most 64 KiB
inline constexpr size_t kDescriptorLen = 7;  // magic, FLG, BD, and the shortest header's checksum byte
inline constexpr size_t kWordLen = 4;        // block size word, block and content checksums
inline constexpr size_t kPageBlock = 64 << 10;
inline constexpr uint32_t kStoredBlock = 0x80000000u;

// The longest frame of a page of pageSize bytes (at most kPageBlock).
constexpr size_t MaxPageFrameLen(size_t pageSize) { return kDescriptorLen + kWordLen + pageSize + 2 * kWordLen; }

// The header checksum byte of our descriptor.
uint8_t PageDescriptorChecksum();

inline uint32_t ReadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Checks a whole frame of that layout where it lies, `frame` being exactly
// its bytes: true when its one block gives exactly page.size() bytes that
// match its content checksum; `content` then points at them (in page, or in
// the frame for a stored block). The frame reader accepts such a frame with
// the same content, so only a success says anything: for a frame that
// fails here, the frame reader alone tells why.
bool CheckPageFrame(base::ConstBytes frame, base::Bytes page, const uint8_t*& content);

}  // namespace lz4layout

class LZ4FrameReader final : public base::Reader {
 public:
  LZ4FrameReader();
  ~LZ4FrameReader() override;
  LZ4FrameReader(const LZ4FrameReader&) = delete;
  LZ4FrameReader& operator=(const LZ4FrameReader&) = delete;

  // Starts a new frame at the current position of `r`, which must stay alive
  // while the frame is read. Forgets any earlier frame and its errors.
  void Reset(base::Reader& r);

  // Decompresses into p. Returns ErrEOF (with n = 0) once the frame has
  // been consumed completely, end mark and content checksum included; the
  // stream then stands on the first byte after the frame. The stream ending
  // inside the frame is ErrUnexpectedEOF; damaged frames fail with an
  // "lz4: ..." error. Errors are sticky until the next Reset.
  base::IOResult Read(base::Bytes p) override;

 private:
  enum class Piece { kDescriptor, kHeaderRest, kBlock, kContentChecksum, kNone };

  base::Error Fetch();
  base::Error FeedHeader();
  base::Error HeaderComplete();
  base::Error PlanAfterBlockSizeWord(const uint8_t* word);
  base::Error CheckBlockChecksum(size_t blockLen) const;
  bool DecodeSingleBlock(base::Bytes dst, size_t& n);
  base::Error Finish();
  base::IOResult Fail(size_t n, base::Error err);

  struct Dctx;
  std::unique_ptr<Dctx> dctx_;
  base::Reader* r_ = nullptr;
  base::Error err_;
  bool done_ = false;

  // Frame structure, learnt from the descriptor.
  bool blockChecksum_ = false;
  bool contentChecksum_ = false;
  bool hasContentSize_ = false;
  bool hasDictID_ = false;
  uint64_t contentSize_ = 0;
  size_t maxBlockSize_ = 0;

  // The next piece of the frame still in the stream, and its length.
  Piece next_ = Piece::kNone;
  size_t nextLen_ = 0;
  int blocks_ = 0;               // blocks fetched so far
  bool blockStored_ = false;     // the block just fetched is stored uncompressed
  bool nextStored_ = false;      // the block announced next is
  bool bypass_ = false;          // the frame's one block was decoded here, not by liblz4
  bool pageDescriptor_ = false;  // the frame starts exactly as ours do
  bool headerFed_ = false;       // liblz4 has the header
  bool headerComplete_ = false;
  uint8_t pageHC_ = 0;  // header checksum byte of our descriptor
  uint8_t head_[32];    // the header and the first size word
  size_t headLen_ = 0;
  uint32_t wantChecksum_ = 0;  // the content checksum the frame carries
  XXH32 content_;              // of the content produced so far
  uint64_t produced_ = 0;

  // Compressed bytes fetched from the stream and not yet taken by liblz4.
  std::unique_ptr<uint8_t[]> in_;
  size_t inCap_ = 0;
  size_t inPos_ = 0;
  size_t inLen_ = 0;
};

class LZ4FrameWriter {
 public:
  LZ4FrameWriter();
  ~LZ4FrameWriter();
  LZ4FrameWriter(const LZ4FrameWriter&) = delete;
  LZ4FrameWriter& operator=(const LZ4FrameWriter&) = delete;

  // Starts a fresh frame in the writer's own buffer, dropping the previous one.
  base::Error Begin();
  // Compresses data into the frame, one block per 64 KiB.
  base::Error Write(base::ConstBytes data);
  // Completes the frame with its end mark and content checksum.
  base::Error Close();
  // The frame built since Begin.
  base::ConstBytes Frame() const { return {buf_.get(), len_}; }
  // Frees the compression state; later calls fail.
  void Release();

 private:
  void Reserve(size_t extra);

  struct Cctx;
  std::unique_ptr<Cctx> cctx_;
  bool open_ = false;
  XXH32 content_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t len_ = 0;
};

}  // namespace pgf
