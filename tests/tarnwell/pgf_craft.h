// PGF files for the library's tests, as specs of pages (snapshots,
// incremental files, files the encoder refuses to write: pages out of order,
// the lock page, a lying index), always with a correct file checksum unless
// told otherwise, so that each crafted fault is the only thing wrong with the
// file. The bytes are written by pgftest::CraftFile, the one crafter.
#pragma once

#include <lz4frame.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/file.h"
#include "pgf/pgf.h"
#include "pgf/pgf_testutil.h"

namespace pgfcraft {

struct Page {
  uint32_t pgno = 0;
  std::vector<uint8_t> data;  // exactly the page size
};

struct Spec {
  pgf::Header header;
  std::vector<Page> pages;
  // Trailer PostApplyChecksum; unset: the database checksum of the pages for
  // a snapshot with checksums, 0 without checksums, an arbitrary flagged
  // value for an incremental file.
  std::optional<pgf::Checksum> postApply;
  // Edits the index before it is written (offsets are real ones before).
  std::function<void(std::vector<std::pair<uint32_t, pgf::PageIndexElem>>&)> editIndex;
};

struct File {
  std::vector<uint8_t> bytes;
  pgf::PageIndex index;        // the real frame positions
  size_t endMarkerOffset = 0;  // first byte of the end-of-pages marker
};

inline std::vector<uint8_t> PageData(uint32_t pageSize, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> d(pageSize);
  // Half random, half a repeated byte: frames compress, but not to nothing.
  for (size_t i = 0; i < d.size(); ++i) d[i] = i < d.size() / 2 ? static_cast<uint8_t>(rng()) : 0x5a;
  return d;
}

inline std::vector<uint8_t> LZ4Frame(const std::vector<uint8_t>& data) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max64KB;
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  std::vector<uint8_t> out(LZ4F_compressFrameBound(data.size(), &prefs));
  size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
  if (LZ4F_isError(n)) throw std::runtime_error(LZ4F_getErrorName(n));
  out.resize(n);
  return out;
}

// `appendIndex`, when set, appends encoded entries after those of the
// `Spec` (for indexes too large to hold as records). The bytes are written by
// pgftest::CraftFile; this adds the frames and the checksums a real file
// with those pages would have.
inline File Build(const Spec& spec, const std::function<void(std::vector<uint8_t>&)>& appendIndex = {}) {
  pgf::Header h = spec.header;
  h.Version = pgf::Version;
  std::vector<pgftest::RawPage> pages;
  pgf::Checksum dbsum = pgf::ChecksumFlag;
  for (const Page& p : spec.pages) {
    pgftest::RawPage raw;
    raw.hdr.Pgno = p.pgno;
    raw.data = p.data;
    raw.frame = LZ4Frame(p.data);
    pages.push_back(std::move(raw));
    if (p.pgno != h.LockPgno()) dbsum = (dbsum ^ pgf::ChecksumPage(p.pgno, p.data)) | pgf::ChecksumFlag;
  }
  pgf::Checksum post = 0;
  if (spec.postApply) {
    post = *spec.postApply;
  } else if (!h.NoChecksum()) {
    post = h.IsSnapshot() ? dbsum : (pgf::ChecksumFlag | 0x1234);
  }
  pgftest::File crafted = pgftest::CraftFile(h, pages, post, {spec.editIndex, appendIndex});
  return File{std::move(crafted.bytes), std::move(crafted.index), crafted.marker};
}

inline pgf::Header Header(uint32_t pageSize, uint32_t commit, pgf::TXID minTXID, pgf::TXID maxTXID) {
  pgf::Header h;
  h.Version = pgf::Version;
  h.PageSize = pageSize;
  h.Commit = commit;
  h.MinTXID = minTXID;
  h.MaxTXID = maxTXID;
  h.Timestamp = 1700000000123;
  if (minTXID != 1) h.PreApplyChecksum = pgf::ChecksumFlag | 0x77;
  return h;
}

// A snapshot of `commit` pages covering TXIDs 1..maxTXID.
inline File Snapshot(uint32_t pageSize, uint32_t commit, pgf::TXID maxTXID, uint64_t seed = 1) {
  Spec s{Header(pageSize, commit, 1, maxTXID), {}, {}, {}};
  for (uint32_t p = 1; p <= commit; ++p) s.pages.push_back({p, PageData(pageSize, seed * 1000 + p)});
  return Build(s);
}

// An incremental file holding `pgnos`.
inline File Incremental(uint32_t pageSize, uint32_t commit, pgf::TXID minTXID, pgf::TXID maxTXID,
                        const std::vector<uint32_t>& pgnos, uint64_t seed = 1) {
  Spec s{Header(pageSize, commit, minTXID, maxTXID), {}, {}, {}};
  for (uint32_t p : pgnos) s.pages.push_back({p, PageData(pageSize, seed * 1000 + p)});
  return Build(s);
}

inline std::string AsString(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

}  // namespace pgfcraft
