// The decoder's page walk on worker threads, for callers that need no page
// contents (staging, Verify). It sees the decoder only through PageWalkHost:
// the stream, and the running sums the pages go into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/io.h"
#include "pgf/crc64_shift.h"
#include "pgf/decoder.h"
#include "pgf/pgf.h"

namespace pgf {

// A run of consecutive page frames checked on a worker.
struct CheckedFrames {
  size_t count = 0;
  // Their share of the file checksum's register: what it would hold after
  // them had it held 0 before them.
  uint64_t hash = 0;
  // The XOR of the page checksums of those that count towards the database
  // checksum, and whether any does.
  Checksum pages = 0;
  bool anyCounted = false;
};

class PageWalkHost {
 public:
  // The stream the pages are read from. While the walk runs, a thread of the
  // walk's own reads it, and nothing else may.
  virtual base::Reader& Stream() = 0;
  // The walk has used n bytes of Stream() since it started (what it read
  // ahead does not count): the decoder's position while a hook runs.
  virtual void SetWalked(int64_t n) = 0;
  // Takes back what the walk read and did not use, once its reading thread
  // has ended.
  virtual void GiveBack(ReadAhead rest) = 0;
  // A page header, or the end-of-pages marker, goes into the file checksum.
  virtual void AddPageHeader(const uint8_t* head) = 0;
  // Frames checked on workers go into the sums, after everything so far.
  virtual void AddCheckedFrames(const CheckedFrames& run) = 0;
  // Decodes the frame that follows a page header on r into data, on this
  // thread, and accounts for it.
  virtual Error DecodeFrame(base::Reader& r, base::Bytes data, uint32_t pgno) = 0;
  // The end-of-pages marker has been read.
  virtual void EndPages() = 0;

 protected:
  ~PageWalkHost() = default;
};

// Walks the pages from the host's stream position up to the end-of-pages
// marker, checking them as DecodePage does, with `threads` (> 0) workers; the
// outcome is that of Decoder::CheckPages. pageShift moves a CRC-64 register
// across one page of header.PageSize bytes.
Decoder::PageCheckResult WalkPagesOnWorkers(PageWalkHost& host, const Header& header, const crc64::ZeroShift& pageShift,
                                            const Decoder::PageCheckHooks& hooks, int threads);

}  // namespace pgf
