/*
 * Builds tables that carry a CRC register across a fixed run of zero bytes. The run becomes a
 * 64-column bit matrix, which ZeroShift expands into 256-entry tables per register byte. PageShift
 * and FrameShift share one lazily built pair per page size.
 */
#include "pgf/crc64_shift.h"

#include <bit>
#include <memory>
#include <mutex>

#include "pgf/crc64.h"
#include "pgf/pgf.h"

namespace pgf::crc64 {
namespace {

// A linear map on 64-bit registers as its 64 columns: the images of 1 << i.
using Matrix = std::array<uint64_t, 64>;

uint64_t Apply(const Matrix& m, uint64_t v) {
  uint64_t r = 0;
  for (; v != 0; v &= v - 1) r ^= m[std::countr_zero(v)];
  return r;
}

Matrix Compose(const Matrix& a, const Matrix& b) {  // a after b
  Matrix r;
  for (int i = 0; i < 64; ++i) r[i] = Apply(a, b[i]);
  return r;
}

// The map for n zero bytes, by squaring the map for one.
Matrix ZeroBytes(size_t n) {
  const uint8_t zero = 0;
  Matrix one, acc;
  for (int i = 0; i < 64; ++i) {
    // With a zero message byte the step is linear, so the images of single bits define it.
    one[i] = UpdatePortable(uint64_t{1} << i, &zero, 1);
    acc[i] = uint64_t{1} << i;
  }
  for (; n != 0; n >>= 1) {
    // For n = 5 (binary 101), acc takes the one-byte map, then the four-byte map.
    if (n & 1) acc = Compose(one, acc);
    one = Compose(one, one);
  }
  return acc;
}

}  // namespace

ZeroShift::ZeroShift(size_t n) {
  const Matrix m = ZeroBytes(n);
  for (int k = 0; k < 8; ++k) {
    t_[k][0] = 0;
    for (unsigned v = 1; v < 256; ++v) {
      // Clearing v's lowest set bit reuses an earlier entry: t_[k][6] is t_[k][4] ^ m[8 * k + 1].
      t_[k][v] = t_[k][v & (v - 1)] ^ m[8 * k + std::countr_zero(v)];
    }
  }
}

namespace {

struct PageShifts {
  explicit PageShifts(size_t n) : page(n), frame(PageHeaderSize + n) {}
  ZeroShift page;
  ZeroShift frame;
};

const PageShifts* SharedShifts(size_t n) {
  constexpr int kMinLog = 9, kMaxLog = 16;
  // Only powers of two from 512 to 65536 have tables; 0 and other sizes yield nullptr.
  if (!std::has_single_bit(n)) return nullptr;
  const int log = std::countr_zero(n);
  if (log < kMinLog || log > kMaxLog) return nullptr;
  static std::once_flag once[kMaxLog - kMinLog + 1];
  static std::unique_ptr<PageShifts> shifts[kMaxLog - kMinLog + 1];
  const int i = log - kMinLog;
  // Concurrent first callers for a size wait for one build.
  std::call_once(once[i], [&] { shifts[i] = std::make_unique<PageShifts>(n); });
  return shifts[i].get();
}

}  // namespace

const ZeroShift* PageShift(size_t n) {
  const PageShifts* s = SharedShifts(n);
  return s != nullptr ? &s->page : nullptr;
}

const ZeroShift* FrameShift(size_t n) {
  const PageShifts* s = SharedShifts(n);
  return s != nullptr ? &s->frame : nullptr;
}

}  // namespace pgf::crc64
