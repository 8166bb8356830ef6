// WALReader reads a SQLite write-ahead log: it checks the log header, walks
// the frames from the start or from a known frame boundary, verifies every
// frame's salts and running checksum, and maps each page to the offset of its
// latest committed frame. The log ends at the first frame that is torn, of
// another generation (salts) or fails its checksum; that end is ErrEOF, never
// an error, because SQLite leaves such frames behind as a matter of course.
//
// A reader is used by one thread at a time and never locks the log: the
// caller keeps SQLite from restarting the log while it reads.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"

namespace tarnwell {

inline constexpr int64_t WALHeaderSize = 32;
inline constexpr int64_t WALFrameHeaderSize = 24;
inline constexpr uint32_t WALMagicLE = 0x377f0682;
inline constexpr uint32_t WALMagicBE = 0x377f0683;
inline constexpr uint32_t WALVersion = 3007000;

enum class ByteOrder { kLittle, kBig };

// The log's running checksum over b (a multiple of 8 bytes) in byte order bo.
std::pair<uint32_t, uint32_t> WALChecksum(ByteOrder bo, uint32_t s0, uint32_t s1, base::ConstBytes b);

// The frame before a continuing offset could not be read, or belongs to
// another generation of the log. Message "prev frame mismatch: <cause>".
struct PrevFrameMismatchError {
  base::Error Err;
};
base::Error NewPrevFrameMismatchError(const base::Error& cause);

// (page number, byte offset of the page's latest committed frame), in
// ascending page order: 12 bytes a page, where a tree would take four times
// that for the hundreds of thousands of pages a VACUUM puts in the log.
using WALPageMap = std::vector<std::pair<uint32_t, int64_t>>;

struct WALPageMapResult {
  WALPageMap pages;
  int64_t endOffset = 0;  // end of the last committed frame the map refers to; 0 when empty
  uint32_t commit = 0;    // database size in pages after the last commit; 0 when none
};

using SaltPair = std::pair<uint32_t, uint32_t>;

class WALReader {
 public:
  // An empty reader; only New and NewWithOffset make usable ones.
  WALReader() = default;
  // Reads and checks the header; the reader stands at frame 0.
  static base::Result<WALReader> New(base::ReaderAt& rd, base::Logger logger);
  // A reader that continues at the frame starting at byte `offset`, the frames
  // before it having been written under salt1/salt2.
  static base::Result<WALReader> NewWithOffset(const base::Context& ctx, base::ReaderAt& rd, int64_t offset,
                                               uint32_t salt1, uint32_t salt2, base::Logger logger);

  // Reads the next frame into data (exactly one page). Returns page number
  // and commit size; ErrEOF where the log ends.
  struct Frame {
    uint32_t pgno = 0;
    uint32_t commit = 0;
  };
  base::Result<Frame> readFrame(const base::Context& ctx, base::Bytes data, bool verifyChecksum);

  base::Result<WALPageMapResult> PageMap(const base::Context& ctx);
  // The salt pairs of the frames from the start up to and including the first
  // frame carrying `until`. Library API: no command calls it.
  base::Result<std::set<SaltPair>> FrameSaltsUntil(const base::Context& ctx, SaltPair until);

  // Offset of the frame read last, 0 before any.
  int64_t Offset() const;
  uint32_t PageSize() const { return pageSize_; }
  uint32_t Salt1() const { return salt1_; }
  uint32_t Salt2() const { return salt2_; }

 private:
  WALReader(base::ReaderAt& rd, base::Logger logger) : r_(&rd), logger_(std::move(logger)) {}
  base::Error readHeader();
  int64_t frameSize() const { return int64_t{pageSize_} + WALFrameHeaderSize; }

  base::ReaderAt* r_ = nullptr;
  int64_t frameN_ = 0;
  ByteOrder bo_ = ByteOrder::kLittle;
  uint32_t pageSize_ = 0;
  uint32_t seq_ = 0;
  uint32_t salt1_ = 0, salt2_ = 0;
  uint32_t chksum1_ = 0, chksum2_ = 0;
  base::Logger logger_;
};

// The first 32 bytes of the named file (a shorter file is ErrUnexpectedEOF).
base::Result<std::vector<uint8_t>> readWALHeader(const std::string& filename);
// n bytes at offset of the named file; a short read gives the bytes read and
// ErrUnexpectedEOF.
struct WALFileBytes {
  std::vector<uint8_t> data;
  base::Error err;
};
WALFileBytes readWALFileAt(const std::string& filename, int64_t offset, int64_t n);

}  // namespace tarnwell
