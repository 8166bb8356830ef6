// XXH32, the 32-bit xxHash that LZ4 frames use for their header, block and
// content checksums. liblz4 carries one but does not export it, and the one
// it runs inside its frame API is much slower than this one on the pages we
// hash, so frames are checked and written with this. Streaming: feeding the
// input in pieces gives the same digest as feeding it at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pgf {

class XXH32 {
 public:
  explicit XXH32(uint32_t seed = 0) { Reset(seed); }
  void Reset(uint32_t seed = 0);
  void Update(const uint8_t* p, size_t n);
  uint32_t Digest() const;

  static uint32_t Sum(const uint8_t* p, size_t n, uint32_t seed = 0);

 private:
  uint32_t v_[4];
  uint32_t seed_ = 0;
  uint64_t total_ = 0;
  uint8_t buf_[16];
  size_t bufLen_ = 0;
};

}  // namespace pgf
