// Helpers for tests that need PGF files: well-formed files made by the
// project's encoder (EncodeFile), and hand-made files the encoder refuses to
// write (CraftFile: any page headers, any frames), always with a correct file
// checksum so that the crafted fault is the only thing wrong. Page contents
// look like SQLite table leaves, so frames compress like real data.
#pragma once

#include <lz4frame.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "pgf/encoder.h"
#include "pgf/lz4_frame.h"
#include "pgf/pgf.h"

namespace pgftest {

using Pages = std::map<uint32_t, std::vector<uint8_t>>;

// Where the regions of a file begin, for truncation and bit-flip tests.
struct File {
  std::vector<uint8_t> bytes;
  pgf::PageIndex index;  // as the encoder recorded it
  size_t marker = 0;     // end-of-pages marker
  size_t indexStart = 0;
  size_t indexSize = 0;  // the 8-byte index size field
  size_t trailer = 0;
};

inline pgf::Header MakeHeader(uint32_t pageSize, uint32_t commit, pgf::TXID minTXID, pgf::TXID maxTXID,
                              uint32_t flags = 0) {
  pgf::Header h;
  h.Version = pgf::Version;
  h.Flags = flags;
  h.PageSize = pageSize;
  h.Commit = commit;
  h.MinTXID = minTXID;
  h.MaxTXID = maxTXID;
  h.Timestamp = 1700000000123;
  if (minTXID != 1 && (flags & pgf::HeaderFlagNoChecksum) == 0) h.PreApplyChecksum = pgf::ChecksumFlag | 0x5eed;
  return h;
}

// A page that looks like a table leaf: a header, a cell pointer array, and
// text records packed at the end. Different seeds give different rows.
inline std::vector<uint8_t> LeafPage(uint32_t pageSize, uint32_t seed) {
  std::vector<uint8_t> p(pageSize, 0);
  p[0] = 0x0d;
  size_t end = pageSize;
  size_t ptr = 8;
  for (uint32_t row = 0;; ++row) {
    const uint32_t id = seed * 1000 + row;
    std::string rec = base::Format("%d|customer-%d|%d Market Street|%d.%d|active", id, id * 7919 % 100003, id % 977,
                                   id * 31 % 10000, id % 100);
    if (end < rec.size() + ptr + 2 + 16) break;
    end -= rec.size();
    std::copy(rec.begin(), rec.end(), p.begin() + static_cast<long>(end));
    p[ptr] = static_cast<uint8_t>(end >> 8);
    p[ptr + 1] = static_cast<uint8_t>(end);
    ptr += 2;
  }
  p[3] = static_cast<uint8_t>((ptr - 8) / 2 >> 8);
  p[4] = static_cast<uint8_t>((ptr - 8) / 2);
  p[5] = static_cast<uint8_t>(end >> 8);
  p[6] = static_cast<uint8_t>(end);
  return p;
}

// Pages 1..commit (except the lock page) of leaf pages.
inline Pages SnapshotPages(uint32_t pageSize, uint32_t commit, uint32_t seed = 1) {
  Pages pages;
  for (uint32_t p = 1; p <= commit; ++p) {
    if (p != pgf::LockPgno(pageSize)) pages[p] = LeafPage(pageSize, seed * 100000 + p);
  }
  return pages;
}

// The database checksum of a whole database given as its pages (absent
// pages are zero pages).
inline pgf::Checksum DatabaseChecksumOf(const Pages& pages, uint32_t pageSize, uint32_t commit) {
  pgf::Checksum sum = pgf::ChecksumFlag;
  const std::vector<uint8_t> zero(pageSize, 0);
  for (uint32_t p = 1; p <= commit; ++p) {
    if (p == pgf::LockPgno(pageSize)) continue;
    auto it = pages.find(p);
    sum = (sum ^ pgf::ChecksumPage(p, it == pages.end() ? zero : it->second)) | pgf::ChecksumFlag;
  }
  return sum;
}

inline void FillRegions(File& f, size_t marker) {
  f.trailer = f.bytes.size() - pgf::TrailerSize;
  f.indexSize = f.trailer - 8;
  f.marker = marker;
  f.indexStart = f.marker + pgf::PageHeaderSize;
}

// Builds a file with the encoder from a header, the pages in page order and
// the post-apply checksum.
inline base::Result<File> EncodeFile(const pgf::Header& h, const Pages& pages, pgf::Checksum postApply) {
  base::BufferWriter w;
  pgf::Encoder enc(w);
  if (base::Error err = enc.EncodeHeader(h)) return err;
  for (const auto& [pgno, data] : pages) {
    if (base::Error err = enc.EncodePage(pgf::PageHeader{pgno, 0}, data)) return err;
  }
  enc.SetPostApplyChecksum(postApply);
  if (base::Error err = enc.Close()) return err;
  File f;
  f.bytes = std::move(w.bytes());
  // The encoder's index is only in the file; read it back from there.
  base::BytesReader r(base::ConstBytes(f.bytes).subspan(f.bytes.size() - pgf::TrailerSize - 8));
  uint8_t sz[8];
  (void)base::ReadFull(r, sz);
  const size_t idxStart = f.bytes.size() - pgf::TrailerSize - 8 - pgf::GetU64(sz);
  base::BytesReader ir(base::ConstBytes(f.bytes).subspan(idxStart));
  auto idx = pgf::DecodePageIndex(ir, 0, 0, 0, pages.size());
  if (!idx.ok()) return idx.error();
  f.index = std::move(*idx);
  FillRegions(f, idxStart - pgf::PageHeaderSize);
  return f;
}

// A snapshot of the given pages with its true database checksum.
inline base::Result<File> EncodeSnapshot(uint32_t pageSize, const Pages& pages, uint32_t commit,
                                         pgf::TXID maxTXID = 1) {
  return EncodeFile(MakeHeader(pageSize, commit, 1, maxTXID), pages, DatabaseChecksumOf(pages, pageSize, commit));
}

// An LZ4 frame of data as the encoder writes it.
inline std::vector<uint8_t> PageFrame(base::ConstBytes data) {
  pgf::LZ4FrameWriter zw;
  (void)zw.Begin();
  (void)zw.Write(data);
  (void)zw.Close();
  return {zw.Frame().begin(), zw.Frame().end()};
}

// One page of a crafted file: any header, and either the data (compressed as
// the encoder would) or a frame of one's own. `hashed` is what the file
// checksum covers for this page, by default the data.
struct RawPage {
  pgf::PageHeader hdr;
  std::vector<uint8_t> data;
  std::optional<std::vector<uint8_t>> frame;
  std::optional<std::vector<uint8_t>> hashed;
};

// Changes to a crafted file's index: `editIndex` edits the entries before
// they are written (their offsets are the real ones before), `appendIndex`
// appends encoded entries after them (for indexes too large to hold as
// records).
struct IndexEdits {
  std::function<void(std::vector<std::pair<uint32_t, pgf::PageIndexElem>>&)> editIndex;
  std::function<void(std::vector<uint8_t>&)> appendIndex;
};

// Builds a file byte by byte: header, pages as given, marker, an index of the
// real frame positions (changed by `edits`), and a trailer whose file
// checksum is correct. This is the one writer of hand-made PGF files the
// tests have.
inline File CraftFile(const pgf::Header& h, const std::vector<RawPage>& pages, pgf::Checksum postApply,
                      const IndexEdits& edits = {}) {
  File f;
  pgf::Hasher hash;
  auto plain = [&](const uint8_t* p, size_t n) {
    f.bytes.insert(f.bytes.end(), p, p + n);
    hash.Write(p, n);
  };
  uint8_t hdr[pgf::HeaderSize];
  h.MarshalTo(hdr);
  plain(hdr, sizeof hdr);
  for (const RawPage& p : pages) {
    const size_t off = f.bytes.size();
    uint8_t ph[pgf::PageHeaderSize];
    p.hdr.MarshalTo(ph);
    plain(ph, sizeof ph);
    std::vector<uint8_t> frame = p.frame ? *p.frame : PageFrame(p.data);
    f.bytes.insert(f.bytes.end(), frame.begin(), frame.end());
    const std::vector<uint8_t>& hashed = p.hashed ? *p.hashed : p.data;
    hash.Write(hashed.data(), hashed.size());
    f.index[p.hdr.Pgno] = {0, 0, 0, static_cast<int64_t>(off), static_cast<int64_t>(f.bytes.size() - off)};
  }
  const size_t markerAt = f.bytes.size();
  const uint8_t marker[pgf::PageHeaderSize] = {};
  plain(marker, sizeof marker);
  std::vector<std::pair<uint32_t, pgf::PageIndexElem>> entries(f.index.begin(), f.index.end());
  if (edits.editIndex) edits.editIndex(entries);
  std::vector<uint8_t> idx;
  for (const auto& [pgno, e] : entries) {
    pgf::AppendUvarint(idx, pgno);
    pgf::AppendUvarint(idx, static_cast<uint64_t>(e.Offset));
    pgf::AppendUvarint(idx, static_cast<uint64_t>(e.Size));
  }
  if (edits.appendIndex) edits.appendIndex(idx);
  idx.push_back(0);
  plain(idx.data(), idx.size());
  uint8_t tr[pgf::TrailerSize + 8];
  pgf::PutU64(tr, idx.size());
  plain(tr, 8);
  pgf::PutU64(tr, postApply);
  hash.Write(tr, 8);
  pgf::PutU64(tr + 8, hash.Sum64() | pgf::ChecksumFlag);
  f.bytes.insert(f.bytes.end(), tr, tr + pgf::TrailerSize);
  FillRegions(f, markerAt);
  return f;
}

}  // namespace pgftest
