// Moving a CRC-64 register across a run of zero bytes in constant time.
//
// The register update is linear: Update(s, data) == Shift(s) ^ Update(0, data),
// where Shift advances s over data.size() zero bytes. So one pass over a page
// serves every running CRC that differs only in what came before the page:
// the decoder needs both the file checksum and the page checksum of each page
// and computes Update(0, page) once for the two.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pgf::crc64 {

class ZeroShift {
 public:
  // Advances over n zero bytes.
  explicit ZeroShift(size_t n);
  uint64_t operator()(uint64_t state) const {
    uint64_t r = 0;
    for (int k = 0; k < 8; ++k) r ^= t_[k][(state >> (8 * k)) & 0xFF];
    return r;
  }

 private:
  std::array<std::array<uint64_t, 256>, 8> t_;
};

// Shared ZeroShifts for the page sizes of the format (powers of two from 512
// to 65536), built on first use; nullptr for any other n. PageShift moves a
// register across a page of n bytes; FrameShift across a page header and
// such a page, from one page of a file to the next.
const ZeroShift* PageShift(size_t n);
const ZeroShift* FrameShift(size_t n);

}  // namespace pgf::crc64
