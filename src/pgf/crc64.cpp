#include "pgf/crc64.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pgf::crc64 {
namespace {

// Bit-reflected arithmetic: bit i of a 64-bit value is the coefficient of
// x^(63-i), so "multiply by x" is a right shift and the x^64 overflow folds
// back in as the low terms of the polynomial.
constexpr uint64_t kPolyLow = 0x1B;  // x^4 + x^3 + x + 1
constexpr uint64_t kPolyLowReflected = 0xD800000000000000;

constexpr uint64_t Reflect(uint64_t v) {
  uint64_t r = 0;
  for (int i = 0; i < 64; ++i) r |= ((v >> i) & 1) << (63 - i);
  return r;
}
static_assert(Reflect(kPolyLow) == kPolyLowReflected);

// x^k mod P, reflected.
constexpr uint64_t XPowMod(unsigned k) {
  uint64_t v = uint64_t{1} << 63;  // x^0
  for (unsigned i = 0; i < k; ++i) v = (v >> 1) ^ ((v & 1) ? kPolyLowReflected : 0);
  return v;
}

// floor(x^128 / P) without its x^64 term, reflected: the Barrett constant.
constexpr uint64_t BarrettMu() {
  uint64_t top = 1, window = 0, quotient = 0;  // window holds x^64 (top) + 64 lower terms
  for (int d = 64; d >= 0; --d) {
    if (top) {
      window ^= kPolyLow;
      if (d < 64) quotient |= uint64_t{1} << d;
    }
    top = window >> 63;
    window <<= 1;
  }
  return Reflect(quotient);
}

// ---------------------------------------------------------------------------
// Portable: slicing-by-16. Table k advances a byte that sits k bytes before the
// end of the block being consumed, so one lookup per byte and a XOR of the
// results replaces eight shift steps per byte.

using Tables = std::array<std::array<uint64_t, 256>, 16>;

constexpr Tables MakeTables() {
  Tables t{};
  for (unsigned b = 0; b < 256; ++b) {
    uint64_t c = b;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ ((c & 1) ? kPolyLowReflected : 0);
    t[0][b] = c;
  }
  for (unsigned k = 1; k < t.size(); ++k) {
    for (unsigned b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

inline uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r = (r << 8) | ((v >> (8 * i)) & 0xFF);
    v = r;
  }
  return v;
}

// The eight bytes of w, each advanced by its distance to the block end plus
// `extra` bytes.
inline uint64_t Slice8(uint64_t w, unsigned extra) {
  const auto& t = kTables;
  return t[extra + 7][w & 0xFF] ^ t[extra + 6][(w >> 8) & 0xFF] ^ t[extra + 5][(w >> 16) & 0xFF] ^
         t[extra + 4][(w >> 24) & 0xFF] ^ t[extra + 3][(w >> 32) & 0xFF] ^ t[extra + 2][(w >> 40) & 0xFF] ^
         t[extra + 1][(w >> 48) & 0xFF] ^ t[extra][w >> 56];
}

}  // namespace

uint64_t UpdatePortable(uint64_t crc, const uint8_t* p, size_t n) {
  if (n >= 16) {
    // The second word of a 16-byte block does not depend on the register, so
    // its lookups run one block ahead, off the loop's dependency chain.
    uint64_t ahead = Slice8(LoadLE64(p + 8), 0);
    for (; n >= 32; p += 16, n -= 16) {
      const uint64_t next = Slice8(LoadLE64(p + 24), 0);
      crc = Slice8(LoadLE64(p) ^ crc, 8) ^ ahead;
      ahead = next;
    }
    crc = Slice8(LoadLE64(p) ^ crc, 8) ^ ahead;
    p += 16;
    n -= 16;
  }
  if (n >= 8) {
    crc = Slice8(LoadLE64(p) ^ crc, 0);
    p += 8;
    n -= 8;
  }
  for (; n > 0; ++p, --n) crc = (crc >> 8) ^ kTables[0][(crc ^ *p) & 0xFF];
  return crc;
}

// ---------------------------------------------------------------------------
// Carry-less multiply folding.
//
// A 16-byte block loaded little-endian holds 128 message bits: its low 64-bit
// half H carries the higher-degree terms, its high half L the lower ones.
// Moving the block D bits further along the message multiplies it by x^D:
//   (H x^64 + L) x^D  ==  H (x^(D+64) mod P) + L (x^D mod P)
// and each product fits in 128 bits lined up with the block D bits later, so
// it is simply XORed into that block. A reflected carry-less product comes out
// multiplied by an extra x, hence the constants use exponents one lower.

namespace {

struct FoldPair {
  uint64_t first;   // multiplies the low half (H)
  uint64_t second;  // multiplies the high half (L)
};

constexpr FoldPair FoldBy(unsigned bits) { return {XPowMod(bits + 63), XPowMod(bits - 1)}; }

// Entry m advances by m steps of `Step` bits; entry 0 is unused.
template <unsigned Step>
constexpr std::array<FoldPair, 9> FoldSteps() {
  std::array<FoldPair, 9> t{};
  for (unsigned m = 1; m < t.size(); ++m) t[m] = FoldBy(Step * m);
  return t;
}

constexpr auto kBlockFold = FoldSteps<128>();  // 16-byte blocks
constexpr auto kWideFold = FoldSteps<256>();   // 32-byte blocks
constexpr uint64_t kMu = BarrettMu();

// Checked against an independent derivation in the normal (non-reflected)
// domain, so a slip in the reflected arithmetic above cannot go unnoticed.
static_assert(kBlockFold[1].first == 0x6B70000000000001);
static_assert(kBlockFold[1].second == 0xF500000000000001);
static_assert(kWideFold[1].first == 0x1B1AB00000000001);
static_assert(kWideFold[1].second == 0xA011000000000001);
static_assert(kBlockFold[8].first == 0xF501B0000001B000);
static_assert(kBlockFold[8].second == 0xB001000000010000);
static_assert(kWideFold[8].first == 0x6B700000F5000000);
static_assert(kWideFold[8].second == 0x45000000B0000000);
static_assert(kMu == 0xD800000000000000);  // floor(x^128 / P) = x^64 + 0x1B

}  // namespace

#if defined(__x86_64__)

#define PGF_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))
#define PGF_WIDE_TARGET __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1")))

namespace {

constexpr size_t kClmulMin = 64;  // below this the table path wins

PGF_CLMUL_TARGET inline __m128i Pair128(FoldPair k) {
  return _mm_set_epi64x(static_cast<long long>(k.second), static_cast<long long>(k.first));
}

PGF_CLMUL_TARGET inline __m128i Load128(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// x advanced by the distance k was built for.
PGF_CLMUL_TARGET inline __m128i Advance(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// (x * x^64) mod P for the 128 message bits in x: the CRC register after them.
PGF_CLMUL_TARGET inline uint64_t Reduce(__m128i x) {
  // Fold H over L: H x^128 + L x^64 == H (x^128 mod P) + L x^64; 128 bits left.
  const __m128i k = Pair128(kBlockFold[1]);
  const __m128i y = _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x10), _mm_srli_si128(x, 8));
  const uint64_t yh = static_cast<uint64_t>(_mm_cvtsi128_si64(y));
  const uint64_t yl = static_cast<uint64_t>(_mm_extract_epi64(y, 1));
  // Barrett: (yh x^64) mod P = (q P) mod x^64 with q = floor(yh mu / x^64),
  // mu = x^64 + mu'. The shifts undo the extra x of reflected products.
  const __m128i c = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(yh)),
                                         _mm_cvtsi64_si128(static_cast<long long>(kMu)), 0x00);
  const uint64_t q = yh ^ (static_cast<uint64_t>(_mm_cvtsi128_si64(c)) << 1);
  const __m128i qp = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(q)),
                                          _mm_cvtsi64_si128(static_cast<long long>(kPolyLowReflected)), 0x00);
  const uint64_t qp_lo = static_cast<uint64_t>(_mm_cvtsi128_si64(qp));
  const uint64_t qp_hi = static_cast<uint64_t>(_mm_extract_epi64(qp, 1));
  return yl ^ (qp_hi << 1) ^ (qp_lo >> 63);
}

// Folds the remaining whole blocks into x, reduces, and finishes the tail.
PGF_CLMUL_TARGET inline uint64_t FinishBlocks(__m128i x, const uint8_t* p, size_t n) {
  const __m128i k128 = Pair128(kBlockFold[1]);
  for (; n >= 16; p += 16, n -= 16) x = _mm_xor_si128(Advance(x, k128), Load128(p));
  return UpdatePortable(Reduce(x), p, n);
}

// n >= 16. Eight independent lanes keep the multiplier busy despite its latency.
PGF_CLMUL_TARGET uint64_t ClmulImpl(uint64_t crc, const uint8_t* p, size_t n) {
  __m128i x0 = _mm_xor_si128(Load128(p), _mm_cvtsi64_si128(static_cast<long long>(crc)));
  if (n < 128) return FinishBlocks(x0, p + 16, n - 16);

  __m128i x[8] = {x0};
#pragma GCC unroll 8
  for (int i = 1; i < 8; ++i) x[i] = Load128(p + 16 * i);
  p += 128;
  n -= 128;
  const __m128i k1024 = Pair128(kBlockFold[8]);
  for (; n >= 128; p += 128, n -= 128) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) x[i] = _mm_xor_si128(Advance(x[i], k1024), Load128(p + 16 * i));
  }
  // Each lane moves straight to the last one, so the chains run side by side.
  __m128i acc = x[7];
  acc = _mm_xor_si128(acc, Advance(x[0], Pair128(kBlockFold[7])));
  acc = _mm_xor_si128(acc, Advance(x[1], Pair128(kBlockFold[6])));
  acc = _mm_xor_si128(acc, Advance(x[2], Pair128(kBlockFold[5])));
  acc = _mm_xor_si128(acc, Advance(x[3], Pair128(kBlockFold[4])));
  acc = _mm_xor_si128(acc, Advance(x[4], Pair128(kBlockFold[3])));
  acc = _mm_xor_si128(acc, Advance(x[5], Pair128(kBlockFold[2])));
  acc = _mm_xor_si128(acc, Advance(x[6], Pair128(kBlockFold[1])));
  return FinishBlocks(acc, p, n);
}

// 256-bit registers: each holds two 16-byte blocks, folded with the same pair.
constexpr int kWideLanes = 8;
static_assert(kWideLanes < static_cast<int>(kWideFold.size()));
constexpr size_t kWideStride = 32 * kWideLanes;

PGF_WIDE_TARGET inline __m256i Pair256(FoldPair k) { return _mm256_broadcastsi128_si256(Pair128(k)); }

PGF_WIDE_TARGET inline __m256i Load256(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

PGF_WIDE_TARGET inline __m256i Advance256(__m256i y, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(y, k, 0x00), _mm256_clmulepi64_epi128(y, k, 0x11));
}

PGF_WIDE_TARGET uint64_t WideImpl(uint64_t crc, const uint8_t* p, size_t n) {
  if (n < 2 * kWideStride) return ClmulImpl(crc, p, n);

  __m256i y[kWideLanes];
  y[0] = _mm256_xor_si256(Load256(p), _mm256_set_epi64x(0, 0, 0, static_cast<long long>(crc)));
#pragma GCC unroll 8
  for (int i = 1; i < kWideLanes; ++i) y[i] = Load256(p + 32 * i);
  p += kWideStride;
  n -= kWideStride;
  const __m256i k = Pair256(kWideFold[kWideLanes]);
  for (; n >= kWideStride; p += kWideStride, n -= kWideStride) {
#pragma GCC unroll 8
    for (int i = 0; i < kWideLanes; ++i) {
      y[i] = _mm256_xor_si256(Advance256(y[i], k), Load256(p + 32 * i));
    }
  }
  __m256i acc = y[kWideLanes - 1];
#pragma GCC unroll 8
  for (int i = 0; i < kWideLanes - 1; ++i) {
    acc = _mm256_xor_si256(acc, Advance256(y[i], Pair256(kWideFold[kWideLanes - 1 - i])));
  }
  const __m128i lo = _mm256_castsi256_si128(acc);
  const __m128i hi = _mm256_extracti128_si256(acc, 1);
  _mm256_zeroupper();  // so legacy SSE code after this does not pay the AVX transition
  return FinishBlocks(_mm_xor_si128(Advance(lo, Pair128(kBlockFold[1])), hi), p, n);
}

bool ProbeClmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

bool ProbeWide() {
  __builtin_cpu_init();
  return ProbeClmul() && __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2");
}

}  // namespace

bool HasClmul() {
  static const bool has = ProbeClmul();
  return has;
}

bool HasWideClmul() {
  static const bool has = ProbeWide();
  return has;
}

uint64_t UpdateClmul(uint64_t crc, const uint8_t* p, size_t n) {
  if (n < kClmulMin || !HasClmul()) return UpdatePortable(crc, p, n);
  return ClmulImpl(crc, p, n);
}

uint64_t UpdateWideClmul(uint64_t crc, const uint8_t* p, size_t n) {
  if (!HasWideClmul()) return UpdateClmul(crc, p, n);
  if (n < kClmulMin) return UpdatePortable(crc, p, n);
  return WideImpl(crc, p, n);
}

#else  // no carry-less multiply on this architecture

bool HasClmul() { return false; }
bool HasWideClmul() { return false; }
uint64_t UpdateClmul(uint64_t crc, const uint8_t* p, size_t n) { return UpdatePortable(crc, p, n); }
uint64_t UpdateWideClmul(uint64_t crc, const uint8_t* p, size_t n) { return UpdatePortable(crc, p, n); }

#endif

namespace {

using UpdateFn = uint64_t (*)(uint64_t, const uint8_t*, size_t);

UpdateFn Fastest() {
  if (HasWideClmul()) return UpdateWideClmul;
  if (HasClmul()) return UpdateClmul;
  return UpdatePortable;
}

}  // namespace

uint64_t Update(uint64_t crc, const uint8_t* p, size_t n) {
  static const UpdateFn fn = Fastest();
  return fn(crc, p, n);
}

uint64_t Checksum(const uint8_t* p, size_t n) { return Finish(Update(kInit, p, n)); }

}  // namespace pgf::crc64
