#include "pgf/xxh32.h"

#include <algorithm>
#include <cstring>

namespace pgf {
namespace {

constexpr uint32_t kP1 = 0x9E3779B1u;
constexpr uint32_t kP2 = 0x85EBCA77u;
constexpr uint32_t kP3 = 0xC2B2AE3Du;
constexpr uint32_t kP4 = 0x27D4EB2Fu;
constexpr uint32_t kP5 = 0x165667B1u;

inline uint32_t Rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Little-endian load, whatever the host order.
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline uint32_t Round(uint32_t acc, uint32_t input) { return Rotl(acc + input * kP2, 13) * kP1; }

// Consumes whole 16-byte stripes; returns the bytes consumed. Four
// independent lanes keep the scalar multipliers busy. Compilers like to pack
// the lanes into one vector register, which without a 32-bit vector multiply
// (plain SSE2) is several times slower; the empty asm keeps them scalar.
size_t Stripes(uint32_t v[4], const uint8_t* p, size_t n) {
  uint32_t a = v[0], b = v[1], c = v[2], d = v[3];
  const uint8_t* const end = p + (n & ~size_t{15});
  for (const uint8_t* q = p; q < end; q += 16) {
    a = Round(a, Load32(q));
    b = Round(b, Load32(q + 4));
    c = Round(c, Load32(q + 8));
    d = Round(d, Load32(q + 12));
#if defined(__GNUC__)
    __asm__("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d));
#endif
  }
  v[0] = a;
  v[1] = b;
  v[2] = c;
  v[3] = d;
  return n & ~size_t{15};
}

}  // namespace

void XXH32::Reset(uint32_t seed) {
  seed_ = seed;
  v_[0] = seed + kP1 + kP2;
  v_[1] = seed + kP2;
  v_[2] = seed;
  v_[3] = seed - kP1;
  total_ = 0;
  bufLen_ = 0;
}

void XXH32::Update(const uint8_t* p, size_t n) {
  total_ += n;
  if (bufLen_ > 0) {
    const size_t take = std::min(n, sizeof buf_ - bufLen_);
    std::memcpy(buf_ + bufLen_, p, take);
    bufLen_ += take;
    p += take;
    n -= take;
    if (bufLen_ < sizeof buf_) return;
    Stripes(v_, buf_, sizeof buf_);
    bufLen_ = 0;
  }
  const size_t done = Stripes(v_, p, n);
  bufLen_ = n - done;
  if (bufLen_ > 0) std::memcpy(buf_, p + done, bufLen_);
}

uint32_t XXH32::Digest() const {
  uint32_t h;
  if (total_ >= 16) {
    h = Rotl(v_[0], 1) + Rotl(v_[1], 7) + Rotl(v_[2], 12) + Rotl(v_[3], 18);
  } else {
    h = seed_ + kP5;
  }
  h += static_cast<uint32_t>(total_);
  const uint8_t* p = buf_;
  size_t n = bufLen_;
  for (; n >= 4; p += 4, n -= 4) h = Rotl(h + Load32(p) * kP3, 17) * kP4;
  for (; n > 0; ++p, --n) h = Rotl(h + *p * kP5, 11) * kP1;
  h ^= h >> 15;
  h *= kP2;
  h ^= h >> 13;
  h *= kP3;
  h ^= h >> 16;
  return h;
}

uint32_t XXH32::Sum(const uint8_t* p, size_t n, uint32_t seed) {
  XXH32 h(seed);
  h.Update(p, n);
  return h.Digest();
}

}  // namespace pgf
