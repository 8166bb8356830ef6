// Encoder writes one PGF file to a forward-only sink: the header, the pages in
// ascending order, then on Close the end-of-pages marker, the page index and
// the trailer. It enforces the format's ordering rules as it writes, so every
// file it completes is one the decoder and staged validation accept. It keeps
// the file checksum; the database checksum is the caller's to supply
// (SetPostApplyChecksum), since only the caller knows the whole database.
//
// Calling order: EncodeHeader, EncodePage for each page, SetPostApplyChecksum
// (unless the header says the file carries no checksums), Close. A failed call
// leaves the state as it was; the sink then holds an incomplete file, which
// the caller discards. The encoder never closes the sink.
//
// Small files are compressed on the caller's thread, with one LZ4 context and
// one frame buffer for every page. Once a file has passed a megabyte of pages,
// pages are compressed on worker threads (a fixed ring of jobs, so memory
// still does not grow with the file) while this thread writes the finished
// frames in page order: the bytes written are the same either way. The index
// (one entry per page) is the only thing that grows.
//
// With workers, EncodePage accepts a page before it reaches the sink, so a
// sink error may surface from a later EncodePage or from Close, wrapped as the
// step that wrote ("write: %w", "write page data: %w"). Pages after the failed
// one can no longer be written, so from then on every EncodePage and Close
// returns that same error. Validation failures are reported at once as
// always and leave the state as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "pgf/lz4_frame.h"
#include "pgf/pgf.h"

namespace pgf {

class CompressPool;

struct EncoderOptions {
  // Worker threads that compress pages: negative picks the cores beside this
  // one once the file passes a megabyte of pages; 0 compresses every page on
  // the caller's thread; a positive count starts that many workers with the
  // first page.
  int compressThreads = -1;
};

class Encoder {
 public:
  explicit Encoder(base::Writer& w, EncoderOptions opts = {});
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  Error EncodeHeader(const pgf::Header& hdr);
  // Writes one page; data must be exactly one page long.
  Error EncodePage(const PageHeader& hdr, base::ConstBytes data);
  // Writes one page already compressed: frame is its complete LZ4 frame,
  // and crc the CRC-64 register, started from 0, of its contents
  // (crc64::Update(0, page, PageSize)), which the file checksum covers. The
  // caller vouches that the two agree; a merge that has just decompressed
  // and hashed the frame while checking its input can, and saves compressing
  // the page again. Page rules are checked as for EncodePage.
  Error EncodeFrame(const PageHeader& hdr, base::ConstBytes frame, uint64_t crc);
  void SetPostApplyChecksum(Checksum chksum) { trailer_.PostApplyChecksum = chksum; }
  // Finishes the file. A second Close after a successful one does nothing.
  Error Close();

  const pgf::Header& Header() const { return header_; }
  // Bytes written to the sink so far (pages still being compressed are not
  // yet counted); after Close, the file size.
  int64_t N() const { return n_; }
  Pos PostApplyPos() const { return {header_.MaxTXID, trailer_.PostApplyChecksum}; }

 private:
  enum class State { kHeader, kPage, kClosed };
  static std::string_view StateName(State s);

  Error CheckPageOrder(uint32_t pgno) const;
  Error WritePlain(base::ConstBytes p);
  Error CompressPage(base::ConstBytes data);
  Error WriteFrame(base::ConstBytes frame, base::ConstBytes data);
  Error WritePage(const uint8_t* head, uint32_t pgno, base::ConstBytes frame, base::ConstBytes data);
  Error WriteCompressedPage(const uint8_t* head, uint32_t pgno, base::ConstBytes frame, uint64_t crc);
  Error CheckPage(const PageHeader& hdr) const;
  // Where a new page may go: not the lock page, and in order.
  Error CheckPlacement(const PageHeader& hdr) const;
  void MaybeStartPool();
  Error WriteOldest();
  Error Drain();
  Error WriteIndex();
  void AddIndexEntry(uint32_t pgno, int64_t offset);

  // What a snapshot's index reserves: a few bytes a page (a page number,
  // an offset and a size as varints), for at most this many pages; a larger
  // one grows as it goes.
  static constexpr size_t kIndexEntryGuess = 10;
  static constexpr size_t kIndexReserveMaxPages = size_t{1} << 20;

  base::Writer& w_;
  LZ4FrameWriter zw_;
  State state_ = State::kHeader;
  pgf::Header header_;
  pgf::Trailer trailer_;
  Hasher hash_;
  // The page index as it will be written: page number, offset and size of
  // every page, as varints. Pages arrive in strictly ascending order, so
  // appending keeps it sorted, and a few bytes a page is all it costs.
  std::vector<uint8_t> index_;
  int64_t n_ = 0;
  uint32_t prevPgno_ = 0;
  uint32_t pagesWritten_ = 0;  // accepted, written or in flight

  int threads_;  // workers to start; 0: none
  bool startAtOnce_;
  std::unique_ptr<CompressPool> pool_;
  Error failed_;  // a sink error met while pages were in flight
};

// An encoder on w, in its initial state.
Result<std::unique_ptr<Encoder>> NewEncoder(base::Writer& w);

}  // namespace pgf
