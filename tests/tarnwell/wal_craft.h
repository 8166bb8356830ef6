// Builds write-ahead logs byte by byte, for the cases real SQLite never
// leaves behind on this machine: big-endian checksums, torn frames, frames of
// another generation between valid ones.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pgf/pgf.h"
#include "tarnwell/replication/wal_reader.h"

namespace walcraft {

class WAL {
 public:
  WAL(tarnwell::ByteOrder bo, uint32_t pageSize, uint32_t salt1 = 0x1111, uint32_t salt2 = 0x2222)
      : bo_(bo), pageSize_(pageSize), salt1_(salt1), salt2_(salt2), bytes_(tarnwell::WALHeaderSize) {
    uint8_t* h = bytes_.data();
    pgf::PutU32(h, bo == tarnwell::ByteOrder::kBig ? tarnwell::WALMagicBE : tarnwell::WALMagicLE);
    pgf::PutU32(h + 4, tarnwell::WALVersion);
    pgf::PutU32(h + 8, pageSize);
    pgf::PutU32(h + 12, 0);
    pgf::PutU32(h + 16, salt1);
    pgf::PutU32(h + 20, salt2);
    std::tie(c1_, c2_) = tarnwell::WALChecksum(bo, 0, 0, base::ConstBytes(h, 24));
    pgf::PutU32(h + 24, c1_);
    pgf::PutU32(h + 28, c2_);
  }

  // Appends a frame of page `pgno` filled with `fill`; `salts` other than
  // the header's make it a leftover of another generation.
  WAL& Frame(uint32_t pgno, uint32_t commit, uint8_t fill, std::optional<std::pair<uint32_t, uint32_t>> salts = {}) {
    std::vector<uint8_t> f(tarnwell::WALFrameHeaderSize + pageSize_, fill);
    pgf::PutU32(f.data(), pgno);
    pgf::PutU32(f.data() + 4, commit);
    pgf::PutU32(f.data() + 8, salts ? salts->first : salt1_);
    pgf::PutU32(f.data() + 12, salts ? salts->second : salt2_);
    auto [a, b] = tarnwell::WALChecksum(bo_, c1_, c2_, base::ConstBytes(f.data(), 8));
    std::tie(a, b) = tarnwell::WALChecksum(bo_, a, b, base::ConstBytes(f.data() + 24, pageSize_));
    pgf::PutU32(f.data() + 16, a);
    pgf::PutU32(f.data() + 20, b);
    if (!salts) std::tie(c1_, c2_) = std::pair{a, b};
    bytes_.insert(bytes_.end(), f.begin(), f.end());
    return *this;
  }

  int64_t FrameOffset(int n) const { return tarnwell::WALHeaderSize + n * (int64_t{pageSize_} + 24); }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  tarnwell::ByteOrder bo_;
  uint32_t pageSize_, salt1_, salt2_;
  std::vector<uint8_t> bytes_;
  uint32_t c1_ = 0, c2_ = 0;
};

}  // namespace walcraft
