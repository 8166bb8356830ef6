// Page and database checksums over the format's CRC-64.
#include <algorithm>
#include <cstring>

#include "pgf/crc64.h"
#include "pgf/crc64_shift.h"
#include "pgf/pgf.h"

namespace pgf {

void Hasher::Reset() { state_ = crc64::kInit; }

void Hasher::Write(const uint8_t* p, size_t n) { state_ = crc64::Update(state_, p, n); }

void Hasher::WriteCRCOf(size_t n, uint64_t body) { state_ = (*crc64::PageShift(n))(state_) ^ body; }

uint64_t Hasher::Sum64() const { return crc64::Finish(state_); }

Hasher NewHasher() { return Hasher(); }

Checksum ChecksumPage(uint32_t pgno, base::ConstBytes data) {
  Hasher h;
  return ChecksumPageWithHasher(h, pgno, data);
}

Checksum ChecksumPageWithHasher(Hasher& h, uint32_t pgno, base::ConstBytes data) {
  uint8_t be[4];
  PutU32(be, pgno);
  h.Reset();
  h.Write(be, sizeof be);
  h.Write(data);
  return h.Sum64() | ChecksumFlag;
}

Checksum DatabaseChecksum(base::ConstBytes db, uint32_t pageSize, uint32_t commit) {
  Checksum sum = ChecksumFlag;
  if (pageSize == 0) return sum;
  const uint32_t lockPgno = LockPgno(pageSize);
  Hasher h;
  std::vector<uint8_t> padded;  // only for a page cut short by the end of db
  for (uint32_t pgno = 1; pgno <= commit && pgno != 0; ++pgno) {
    if (pgno == lockPgno) continue;
    const uint64_t off = uint64_t{pgno - 1} * pageSize;
    base::ConstBytes page;
    if (off + pageSize <= db.size()) {
      page = db.subspan(off, pageSize);
    } else {
      padded.assign(pageSize, 0);
      if (off < db.size()) std::memcpy(padded.data(), db.data() + off, db.size() - off);
      page = padded;
    }
    sum = (sum ^ ChecksumPageWithHasher(h, pgno, page)) | ChecksumFlag;
  }
  return sum;
}

}  // namespace pgf
