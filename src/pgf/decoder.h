// Decoder reads one PGF file from a forward-only stream: the header, then the
// pages one at a time into a buffer the caller supplies, then (Close) the
// page index and the trailer. It computes the file checksum as it goes, and
// for snapshots with checksums the database checksum, and compares both with
// the trailer in Close. It never seeks, and Close reads the stream to its
// end, so the stream must hold exactly one file.
//
// Calling order: DecodeHeader, DecodePage until it returns base::ErrEOF,
// Close, then the accessors (Trailer, PageIndex and PostApplyPos mean
// something only after a successful Close). Any other error leaves the
// decoder unusable.
//
// Memory: the LZ4 reader's block buffer, the decoded index, and a fixed
// window for the bytes after the end-of-pages marker; a page walk on workers
// adds its chunks of the stream while it runs and keeps what it read past the
// marker (at most one chunk) for Close. Nothing grows with the length of the
// stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "pgf/crc64.h"
#include "pgf/crc64_shift.h"
#include "pgf/lz4_frame.h"
#include "pgf/pgf.h"

namespace pgf {

// Bytes a page walk read ahead of where it stopped, in stream order, each
// piece in the buffer it was read into; then the stream's error after them
// (none: the stream goes on).
struct ReadAhead {
  struct Piece {
    std::shared_ptr<const uint8_t[]> buf;
    base::ConstBytes bytes;  // within buf
  };
  std::vector<Piece> pieces;
  Error err;
};

class Decoder {
 public:
  explicit Decoder(base::Reader& r);

  // Reads and validates the header. Whatever the state, it reads the next
  // 100 bytes of the stream.
  Error DecodeHeader();
  // Reads the next page into hdr and data (exactly one page long). Returns
  // base::ErrEOF after the last page, and again on later calls.
  Error DecodePage(PageHeader& hdr, base::Bytes data);
  // Reads the page index and the trailer and checks the checksums. A second
  // Close after a successful one does nothing.
  Error Close();

  // What CheckPages stopped on: the error, the page it belongs to (counted
  // from 0 in file order) and whether the decoder raised it (not a hook).
  struct PageCheckResult {
    Error err;
    int page = 0;
    bool decoder = false;
  };
  // Called before each page is read, and after each page is read and
  // accepted; an error from either stops the walk there.
  struct PageCheckHooks {
    std::function<Error()> before;
    std::function<Error(const PageHeader&)> after;
  };
  // Reads the remaining pages up to the end-of-pages marker without handing
  // out their contents, checking them as DecodePage does. With threads > 0
  // the stream is read in large chunks and the frames are decompressed and
  // hashed where they lie, on that many worker threads, while this thread
  // reads on (at most a few MiB of frames in flight); the outcome, down to
  // which error is reported for which page, is the one calling before,
  // DecodePage and after in turn (threads == 0) gives. Offset() called from
  // a hook is the position of the page about to be read (before) or of the
  // end of the page just read (after).
  PageCheckResult CheckPages(const PageCheckHooks& hooks, int threads);
  // The worker count CheckPages callers use by default: the cores beside
  // the reading thread.
  static int DefaultCheckThreads();

  // For a caller that checks page frames elsewhere (a merge hands them to
  // workers): reads the next page header and its frame, exactly as the
  // stream holds it, into frame, and takes nothing into the sums yet. A
  // frame of our writer's layout is only measured (checked false): the
  // caller checks it with CheckPageFrame and then hands its CRC to AddPage.
  // Any other frame, or one the stream ends or fails inside, is decoded and
  // checked here with DecodePage's errors (checked true, crc its CRC), and
  // frame then holds the page compressed anew in our layout: a frame of
  // another layout may be of any length (the format allows any number of
  // empty blocks), and neither it nor the merged file should grow with it.
  // Returns base::ErrEOF at the end-of-pages marker. A file is read either
  // this way or with DecodePage, never both.
  Error ReadPageFrame(PageHeader& hdr, std::vector<uint8_t>& frame, bool& checked, uint64_t& crc);
  // Takes a page ReadPageFrame read into the sums, given the CRC-64
  // register, started from 0, of its contents. Every page read goes through
  // here, in file order, before Close.
  void AddPage(const PageHeader& hdr, uint64_t crc);

  // Decodes the whole file and closes it; threads as for CheckPages
  // (negative: DefaultCheckThreads()).
  Error Verify(int threads = -1);
  // Writes the database image a snapshot holds to w: Commit pages, the lock
  // page as zeroes.
  Error DecodeDatabaseTo(base::Writer& w);

  const pgf::Header& Header() const { return header_; }
  const pgf::Trailer& Trailer() const { return trailer_; }
  const pgf::PageIndex& PageIndex() const { return pageIndex_; }
  // From now on Close hands the index entries to `visit` as it reads them
  // instead of keeping them; PageIndex() then stays empty.
  void SetPageIndexVisitor(PageIndexVisitor visit) { indexVisitor_ = std::move(visit); }
  Pos PostApplyPos() const { return {header_.MaxTXID, trailer_.PostApplyChecksum}; }
  // Bytes fed to the file checksum so far.
  int64_t N() const { return n_; }
  // Pages decoded so far.
  int PageN() const { return pageN_; }
  // Bytes of the stream the decoder has used so far, which is its position
  // in the stream: bytes it read ahead and has not used do not count.
  int64_t Offset() const { return walkAt_ >= 0 ? walkAt_ : r_.Used(); }

 private:
  // The stream as the decoder reads it. A page walk on workers reads the
  // stream ahead in chunks; what it leaves unused, and the stream's error
  // after it if it met one, is handed back and served first.
  class Input final : public base::Reader {
   public:
    explicit Input(base::Reader& r) : r_(r) {}
    base::IOResult Read(base::Bytes p) override;
    // Takes back the last bytes handed out, `back` (kept until they are
    // served again), and the stream's error that came after them.
    void Unread(ReadAhead back);
    int64_t Used() const { return used_; }

   private:
    base::Reader& r_;
    ReadAhead back_;
    size_t piece_ = 0;  // the piece of back_ served next
    int64_t used_ = 0;
  };

  enum class State { kHeader, kPage, kClose, kClosed };
  static std::string_view StateName(State s);

  // The decoder as a page walk on workers sees it (decoder_pages.cpp).
  class WalkHost;

  Error CheckPageState() const;
  PageCheckResult CheckPagesInOrder(const PageCheckHooks& hooks);
  Error DecodeFrame(base::Reader& r, base::Bytes data, uint32_t pgno);
  void HashPage(uint32_t pgno, base::ConstBytes data, bool pageChecksum, Checksum& page);

  Input r_;
  // The position while a page walk on workers runs (its own thread reads
  // r_ then), or -1.
  int64_t walkAt_ = -1;
  LZ4FrameReader zr_;
  pgf::Header header_;
  pgf::Trailer trailer_;
  pgf::PageIndex pageIndex_;
  PageIndexVisitor indexVisitor_;
  State state_ = State::kHeader;
  Checksum chksum_ = 0;
  // The file checksum as a raw CRC-64 register: each page's CRC is computed
  // once and shifted into both the file and the page checksum.
  uint64_t hash_ = crc64::kInit;
  const crc64::ZeroShift* shift_ = nullptr;  // over one page, once the header is read
  Hasher pageHash_;                          // for page sizes without a shared shift
  bool markerPending_ = false;               // ReadPageFrame met the marker; Close hashes it
  std::vector<uint8_t> pageBuf_;             // a page ReadPageFrame decodes itself
  std::unique_ptr<LZ4FrameWriter> reframe_;  // writes such a page in our layout
  int pageN_ = 0;
  int64_t n_ = 0;
};

std::unique_ptr<Decoder> NewDecoder(base::Reader& r);

}  // namespace pgf
