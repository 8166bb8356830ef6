#include "pgf/encoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "pgf/encoder_pool.h"
#include "pgf/worker_ring.h"

namespace pgf {

using base::ConstBytes;
using base::Errorf;
using base::IOResult;

namespace {

// Below this many bytes of pages a file is done before workers would pay for
// their start.
constexpr uint64_t kWorkersAfterBytes = 1 << 20;

}  // namespace

Encoder::Encoder(base::Writer& w, EncoderOptions opts)
    : w_(w),
      hash_(NewHasher()),
      threads_(opts.compressThreads < 0 ? DefaultWorkerThreads() : opts.compressThreads),
      startAtOnce_(opts.compressThreads > 0) {}

Encoder::~Encoder() = default;

Result<std::unique_ptr<Encoder>> NewEncoder(base::Writer& w) { return std::make_unique<Encoder>(w); }

std::string_view Encoder::StateName(State s) {
  switch (s) {
    case State::kHeader: return "header";
    case State::kPage: return "page";
    case State::kClosed: return "closed";
  }
  return "?";
}

// Bytes that are stored as they are count towards the file checksum as
// written.
Error Encoder::WritePlain(ConstBytes p) {
  IOResult res = w_.Write(p);
  hash_.Write(p.data(), res.n);
  n_ += static_cast<int64_t>(res.n);
  if (res.err) return res.err;
  if (res.n < p.size()) return base::ErrShortWrite;
  return Error();
}

// Compresses a page on this thread into zw_'s frame.
Error Encoder::CompressPage(ConstBytes data) {
  if (Error err = zw_.Begin()) return err;
  if (Error err = zw_.Write(data)) return err;
  if (Error err = zw_.Close()) return Errorf("cannot close lz4 writer: %w", err);
  return Error();
}

// A page goes out as its own LZ4 frame, but the file checksum covers the
// page itself, so that it does not depend on how the page was compressed.
Error Encoder::WriteFrame(ConstBytes frame, ConstBytes data) {
  IOResult res = w_.Write(frame);
  hash_.Write(data.data(), data.size());
  n_ += static_cast<int64_t>(res.n);
  if (res.err) return res.err;
  if (res.n < frame.size()) return base::ErrShortWrite;
  return Error();
}

Error Encoder::EncodeHeader(const pgf::Header& hdr) {
  if (state_ == State::kClosed) return ErrEncoderClosed;
  if (state_ != State::kHeader) return Errorf("cannot encode header frame, expected %s", StateName(state_));
  if (Error err = hdr.Validate()) return err;

  header_ = hdr;
  hash_ = NewHasher();
  // A snapshot indexes every page up to its commit: room for that many
  // entries up front spares the index its regrowth (and the copies and
  // fresh memory each one takes) page after page.
  if (header_.IsSnapshot()) index_.reserve(std::min<size_t>(header_.Commit, kIndexReserveMaxPages) * kIndexEntryGuess);
  uint8_t b[HeaderSize];
  header_.MarshalTo(b);
  if (Error err = WritePlain(b)) return Errorf("write header: %w", err);
  state_ = State::kPage;
  return Error();
}

// Snapshots hold every page from 1 up, stepping over the lock page;
// incremental files only need ascending page numbers.
Error Encoder::CheckPageOrder(uint32_t pgno) const {
  if (!header_.IsSnapshot()) {
    if (pagesWritten_ > 0 && pgno <= prevPgno_) return Errorf("out-of-order page numbers: %d,%d", prevPgno_, pgno);
    return Error();
  }
  if (pagesWritten_ == 0) {
    if (pgno != 1) return Error::New("snapshot transaction file must start with page number 1");
    return Error();
  }
  if (prevPgno_ == header_.LockPgno() - 1) {
    if (pgno != prevPgno_ + 2) {
      return Errorf("nonsequential page numbers in snapshot transaction (skip lock page): %d,%d", prevPgno_, pgno);
    }
    return Error();
  }
  if (pgno != prevPgno_ + 1)
    return Errorf("nonsequential page numbers in snapshot transaction: %d,%d", prevPgno_, pgno);
  return Error();
}

// The index entry of the page just written, whose header starts at offset.
void Encoder::AddIndexEntry(uint32_t pgno, int64_t offset) {
  constexpr size_t kVarintRoom = 10;
  const size_t at = index_.size();
  index_.resize(at + 3 * kVarintRoom);
  uint8_t* p = index_.data() + at;
  size_t n = PutUvarint(p, pgno);
  n += PutUvarint(p + n, static_cast<uint64_t>(offset));
  n += PutUvarint(p + n, static_cast<uint64_t>(n_ - offset));
  index_.resize(at + n);
}

// One page as it goes out, its header then its frame, recorded in the index
// at the offset of its header.
Error Encoder::WritePage(const uint8_t* head, uint32_t pgno, ConstBytes frame, ConstBytes data) {
  const int64_t offset = n_;
  if (Error err = WritePlain(ConstBytes(head, PageHeaderSize))) return Errorf("write: %w", err);
  if (Error err = WriteFrame(frame, data)) return Errorf("write page data: %w", err);
  AddIndexEntry(pgno, offset);
  return Error();
}

// Writes the oldest page in flight. A failure here loses every page behind
// it, so it sticks.
Error Encoder::WriteOldest() {
  CompressPool::Job& j = pool_->Oldest();
  if (Error err = WriteCompressedPage(j.head, j.pgno, ConstBytes(j.frame, j.frameLen), j.crc)) {
    return failed_ = err;
  }
  pool_->Pop();
  return Error();
}

Error Encoder::Drain() {
  while (!pool_->Empty()) {
    if (Error err = WriteOldest()) return err;
  }
  pool_.reset();
  return Error();
}

// What every page must meet, however it arrives.
Error Encoder::CheckPage(const PageHeader& hdr) const {
  if (state_ == State::kClosed) return ErrEncoderClosed;
  if (state_ != State::kPage) return Errorf("cannot encode page header, expected %s", StateName(state_));
  if (failed_) return failed_;
  if (hdr.Pgno > header_.Commit) {
    return Errorf("page number %d out-of-bounds for commit size %d", hdr.Pgno, header_.Commit);
  }
  if (Error err = hdr.Validate()) return err;
  return Error();
}

Error Encoder::CheckPlacement(const PageHeader& hdr) const {
  if (hdr.Pgno == header_.LockPgno()) return Errorf("cannot encode lock page: pgno=%d", hdr.Pgno);
  return CheckPageOrder(hdr.Pgno);
}

void Encoder::MaybeStartPool() {
  if (!pool_ && threads_ > 0 && (startAtOnce_ || uint64_t{pagesWritten_} * header_.PageSize >= kWorkersAfterBytes)) {
    pool_ = std::make_unique<CompressPool>(threads_, header_.PageSize);
  }
}

Error Encoder::EncodePage(const PageHeader& hdr, ConstBytes data) {
  if (Error err = CheckPage(hdr)) return err;
  if (data.size() != header_.PageSize) {
    return Errorf("invalid page buffer size: %d, expecting %d", data.size(), header_.PageSize);
  }
  if (Error err = CheckPlacement(hdr)) return err;

  MaybeStartPool();
  if (pool_) {
    if (pool_->Full()) {
      if (Error err = WriteOldest()) return err;
    }
    CompressPool::Job& j = pool_->Next();
    hdr.MarshalTo(j.head);
    j.pgno = hdr.Pgno;
    std::memcpy(j.page, data.data(), data.size());
    pool_->Submit();
  } else {
    uint8_t b[PageHeaderSize];
    hdr.MarshalTo(b);
    if (Error err = CompressPage(data)) return Errorf("write page data: %w", err);
    if (Error err = WritePage(b, hdr.Pgno, zw_.Frame(), data)) return err;
  }
  ++pagesWritten_;
  prevPgno_ = hdr.Pgno;
  return Error();
}

// As WritePage, for a frame whose page is known only by its CRC.
Error Encoder::WriteCompressedPage(const uint8_t* head, uint32_t pgno, ConstBytes frame, uint64_t crc) {
  const int64_t offset = n_;
  if (Error err = WritePlain(ConstBytes(head, PageHeaderSize))) return Errorf("write: %w", err);
  IOResult res = w_.Write(frame);
  n_ += static_cast<int64_t>(res.n);
  if (!res.err && res.n < frame.size()) res.err = base::ErrShortWrite;
  if (res.err) return Errorf("write page data: %w", res.err);
  hash_.WriteCRCOf(header_.PageSize, crc);
  AddIndexEntry(pgno, offset);
  return Error();
}

Error Encoder::EncodeFrame(const PageHeader& hdr, ConstBytes frame, uint64_t crc) {
  if (Error err = CheckPage(hdr)) return err;
  if (frame.empty()) return Error::New("empty page frame");
  if (Error err = CheckPlacement(hdr)) return err;
  // Pages still being compressed come before this one.
  if (pool_) {
    if (Error err = Drain()) return err;
  }
  uint8_t b[PageHeaderSize];
  hdr.MarshalTo(b);
  if (Error err = WriteCompressedPage(b, hdr.Pgno, frame, crc)) return err;
  ++pagesWritten_;
  prevPgno_ = hdr.Pgno;
  return Error();
}

// Entries in ascending page order (the order they were written in), the
// terminator, then the length of both.
Error Encoder::WriteIndex() {
  const int64_t start = n_;
  if (Error err = WritePlain(index_)) return Errorf("write page index element: %w", err);
  const uint8_t terminator = 0;
  if (Error err = WritePlain(ConstBytes(&terminator, 1))) return Errorf("write page index pgno: %w", err);
  uint8_t size[8];
  PutU64(size, static_cast<uint64_t>(n_ - start));
  if (Error err = WritePlain(size)) return Errorf("write page index size: %w", err);
  return Error();
}

Error Encoder::Close() {
  if (state_ == State::kClosed) return Error();
  if (state_ != State::kPage) return Errorf("cannot close, expected %s", StateName(state_));
  if (failed_) return failed_;
  // Pages arrive in order from 1 without gaps, so a snapshot is complete
  // exactly when it holds as many pages as its commit (less the lock page).
  // Refusing one that stops short keeps the promise that whatever the
  // encoder completes, staging accepts.
  if (header_.IsSnapshot()) {
    const uint32_t want = header_.Commit >= header_.LockPgno() ? header_.Commit - 1 : header_.Commit;
    if (pagesWritten_ != want) return Errorf("incomplete snapshot: %d pages, expected %d", pagesWritten_, want);
  }
  if (pool_) {
    if (Error err = Drain()) return err;
  }

  const uint8_t marker[PageHeaderSize] = {};
  if (Error err = WritePlain(marker)) return Errorf("write empty page header: %w", err);
  zw_.Release();
  if (Error err = WriteIndex()) return Errorf("write page index: %w", err);

  // The post-apply checksum is covered by the file checksum; the file
  // checksum itself is not.
  uint8_t b[TrailerSize];
  PutU64(b, trailer_.PostApplyChecksum);
  hash_.Write(b, ChecksumSize);
  n_ += ChecksumSize;
  trailer_.FileChecksum = hash_.Sum64() | ChecksumFlag;
  if (Error err = trailer_.Validate(header_)) return Errorf("validate trailer: %w", err);
  if (header_.Commit == 0 && trailer_.PostApplyChecksum != ChecksumFlag) {
    return Error::New("post-apply checksum must be empty for zero-length database");
  }

  PutU64(b + TrailerChecksumOffset, trailer_.FileChecksum);
  IOResult res = w_.Write(ConstBytes(b, TrailerSize));
  if (!res.err && res.n < TrailerSize) res.err = base::ErrShortWrite;
  if (res.err) return Errorf("write trailer: %w", res.err);
  n_ += TrailerSize - ChecksumSize;
  state_ = State::kClosed;
  return Error();
}

}  // namespace pgf
