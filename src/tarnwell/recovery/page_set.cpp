#include "tarnwell/recovery/page_set.h"

#include <bit>

namespace tarnwell {

void PageSet::Add(uint32_t pgno) {
  auto& words = chunks_[pgno >> kChunkBits];
  if (words.empty()) words.assign(kWords, 0);
  uint32_t bit = pgno & ((1u << kChunkBits) - 1);
  words[bit >> 6] |= uint64_t{1} << (bit & 63);
}

bool PageSet::Contains(uint32_t pgno) const {
  auto it = chunks_.find(pgno >> kChunkBits);
  if (it == chunks_.end()) return false;
  uint32_t bit = pgno & ((1u << kChunkBits) - 1);
  return (it->second[bit >> 6] >> (bit & 63)) & 1;
}

void PageSet::TruncateAbove(uint32_t max) {
  uint32_t chunk = max >> kChunkBits;
  chunks_.erase(chunks_.upper_bound(chunk), chunks_.end());
  auto it = chunks_.find(chunk);
  if (it == chunks_.end()) return;
  uint32_t bit = max & ((1u << kChunkBits) - 1);  // keep bits 0..bit
  size_t word = bit >> 6;
  uint32_t keep = (bit & 63) + 1;
  if (keep < 64) it->second[word] &= (uint64_t{1} << keep) - 1;
  for (size_t w = word + 1; w < kWords; ++w) it->second[w] = 0;
}

size_t PageSet::Size() const {
  size_t n = 0;
  for (const auto& [k, words] : chunks_) {
    for (uint64_t w : words) n += static_cast<size_t>(std::popcount(w));
  }
  return n;
}

}  // namespace tarnwell
