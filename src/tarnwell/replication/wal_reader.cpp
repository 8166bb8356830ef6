#include "tarnwell/replication/wal_reader.h"

#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "pgf/pgf.h"

namespace tarnwell {

namespace {

uint32_t word(ByteOrder bo, const uint8_t* p) {
  if (bo == ByteOrder::kBig) return pgf::GetU32(p);
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Reads exactly p.size() bytes at off: ErrEOF when fewer are there, the read
// error when the bytes came with one.
base::Error readExactAt(base::ReaderAt& r, base::Bytes p, int64_t off) {
  base::IOResult res = r.ReadAt(p, off);
  if (res.n < p.size()) return base::ErrEOF;
  if (res.err && !base::Is(res.err, base::ErrEOF)) return res.err;
  return base::Error();
}

}  // namespace

std::pair<uint32_t, uint32_t> WALChecksum(ByteOrder bo, uint32_t s0, uint32_t s1, base::ConstBytes b) {
  for (size_t i = 0; i + 8 <= b.size(); i += 8) {
    s0 += word(bo, b.data() + i) + s1;
    s1 += word(bo, b.data() + i + 4) + s0;
  }
  return {s0, s1};
}

base::Error NewPrevFrameMismatchError(const base::Error& cause) {
  return base::Error::Typed(base::Format("prev frame mismatch: %s", cause.message()), PrevFrameMismatchError{cause},
                            {cause});
}

base::Error WALReader::readHeader() {
  uint8_t hdr[WALHeaderSize];
  base::IOResult res = r_->ReadAt(hdr, 0);
  if (res.n < sizeof hdr) return base::ErrEOF;
  if (res.err && !base::Is(res.err, base::ErrEOF)) return res.err;

  uint32_t magic = pgf::GetU32(hdr);
  if (magic == WALMagicLE) {
    bo_ = ByteOrder::kLittle;
  } else if (magic == WALMagicBE) {
    bo_ = ByteOrder::kBig;
  } else {
    return base::Errorf("invalid wal header magic: %x", magic);
  }
  // A log SQLite has only begun to write (or never finished) has no frames.
  auto [c1, c2] = WALChecksum(bo_, 0, 0, base::ConstBytes(hdr, 24));
  if (c1 != pgf::GetU32(hdr + 24) || c2 != pgf::GetU32(hdr + 28)) return base::ErrEOF;
  if (uint32_t v = pgf::GetU32(hdr + 4); v != WALVersion) return base::Errorf("unsupported wal version: %d", v);

  pageSize_ = pgf::GetU32(hdr + 8);
  seq_ = pgf::GetU32(hdr + 12);
  salt1_ = pgf::GetU32(hdr + 16);
  salt2_ = pgf::GetU32(hdr + 20);
  chksum1_ = c1;
  chksum2_ = c2;
  // A page size SQLite never writes would make frame arithmetic meaningless
  // (and a zero one a division by zero): the log has no usable frames.
  if (!pgf::IsValidPageSize(pageSize_)) return base::ErrEOF;
  return base::Error();
}

base::Result<WALReader> WALReader::New(base::ReaderAt& rd, base::Logger logger) {
  WALReader r(rd, std::move(logger));
  if (base::Error err = r.readHeader()) return err;
  return r;
}

base::Result<WALReader> WALReader::NewWithOffset(const base::Context& ctx, base::ReaderAt& rd, int64_t offset,
                                                 uint32_t salt1, uint32_t salt2, base::Logger logger) {
  if (offset <= WALHeaderSize) {
    return base::Errorf("offset (%d) must be greater than the wal header size (%d)", offset, WALHeaderSize);
  }
  WALReader r(rd, std::move(logger));
  if (base::Error err = r.readHeader()) return base::Errorf("read header: %w", err);
  r.salt1_ = salt1;
  r.salt2_ = salt2;
  if ((offset - WALHeaderSize) % r.frameSize() != 0) {
    return base::Errorf("unaligned wal offset %d for page size %d", offset, r.pageSize_);
  }
  r.frameN_ = (offset - WALHeaderSize) / r.frameSize() - 1;
  std::vector<uint8_t> page(r.pageSize_);
  if (auto f = r.readFrame(ctx, page, false); !f) return NewPrevFrameMismatchError(f.error());
  return r;
}

base::Result<WALReader::Frame> WALReader::readFrame(const base::Context&, base::Bytes data, bool verifyChecksum) {
  if (data.size() != pageSize_) {
    return base::Errorf("WALReader.ReadFrame(): buffer size (%d) must match page size (%d)", data.size(), pageSize_);
  }
  int64_t off = WALHeaderSize + frameN_ * frameSize();
  uint8_t hdr[WALFrameHeaderSize];
  if (base::Error err = readExactAt(*r_, hdr, off)) return err;
  if (base::Error err = readExactAt(*r_, data, off + WALFrameHeaderSize)) return err;

  // A frame left from an earlier generation of the log ends this one.
  if (pgf::GetU32(hdr + 8) != salt1_ || pgf::GetU32(hdr + 12) != salt2_) return base::ErrEOF;

  uint32_t stored1 = pgf::GetU32(hdr + 16), stored2 = pgf::GetU32(hdr + 20);
  if (verifyChecksum) {
    auto [c1, c2] = WALChecksum(bo_, chksum1_, chksum2_, base::ConstBytes(hdr, 8));
    std::tie(c1, c2) = WALChecksum(bo_, c1, c2, data);
    if (c1 != stored1 || c2 != stored2) return base::ErrEOF;
  }
  chksum1_ = stored1;
  chksum2_ = stored2;
  ++frameN_;
  return Frame{pgf::GetU32(hdr), pgf::GetU32(hdr + 4)};
}

int64_t WALReader::Offset() const {
  if (frameN_ <= 0) return 0;
  return WALHeaderSize + (frameN_ - 1) * frameSize();
}

base::Result<WALPageMapResult> WALReader::PageMap(const base::Context& ctx) {
  // Every frame up to the last commit, in log order; sorted once at the end.
  // Memory follows the frames of the log, never a copy per commit.
  WALPageMap frames;
  size_t committed = 0;
  uint32_t commit = 0;
  std::vector<uint8_t> page(pageSize_);
  for (;;) {
    if (base::Error err = ctx.Err()) return err;
    auto f = readFrame(ctx, page, true);
    if (!f) {
      if (base::Is(f.error(), base::ErrEOF)) break;
      return f.error();
    }
    frames.emplace_back(f->pgno, Offset());
    if (f->commit != 0) {
      committed = frames.size();
      commit = f->commit;
    }
  }
  frames.resize(committed);
  // The latest frame of each page wins; pages beyond the last commit's size
  // were cut off by that commit.
  std::stable_sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  WALPageMapResult out;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].first > commit) break;
    if (i + 1 < frames.size() && frames[i + 1].first == frames[i].first) continue;
    out.pages.push_back(frames[i]);
  }
  if (out.pages.empty()) return WALPageMapResult{};
  out.commit = commit;

  int64_t maxOff = 0;
  for (const auto& [pgno, off] : out.pages) maxOff = std::max(maxOff, off);
  out.endOffset = maxOff + frameSize();
  logger_.Trace("page map complete", {{"n", out.pages.size()}, {"end", out.endOffset}, {"commit", out.commit}});
  return out;
}

base::Result<std::set<SaltPair>> WALReader::FrameSaltsUntil(const base::Context&, SaltPair until) {
  std::set<SaltPair> out;
  for (int64_t off = WALHeaderSize;; off += frameSize()) {
    uint8_t hdr[WALFrameHeaderSize];
    base::IOResult res = r_->ReadAt(hdr, off);
    if (res.n < sizeof hdr) break;
    if (res.err && !base::Is(res.err, base::ErrEOF)) return res.err;
    SaltPair p{pgf::GetU32(hdr + 8), pgf::GetU32(hdr + 12)};
    out.insert(p);
    if (p == until) break;
  }
  return out;
}

base::Result<std::vector<uint8_t>> readWALHeader(const std::string& filename) {
  WALFileBytes b = readWALFileAt(filename, 0, WALHeaderSize);
  if (b.err) return b.err;
  return std::move(b.data);
}

WALFileBytes readWALFileAt(const std::string& filename, int64_t offset, int64_t n) {
  auto f = base::File::OpenRead(filename);
  if (!f) return {{}, f.error()};
  std::vector<uint8_t> buf(static_cast<size_t>(n));
  base::IOResult res = f->ReadAt(buf, offset);
  buf.resize(res.n);
  if (res.n < static_cast<size_t>(n)) {
    if (res.err && !base::Is(res.err, base::ErrEOF)) return {std::move(buf), res.err};
    return {std::move(buf), base::ErrUnexpectedEOF};
  }
  return {std::move(buf), base::Error()};
}

}  // namespace tarnwell
