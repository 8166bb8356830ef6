// A set of page numbers as a sparse bitmap: 64 Ki pages per chunk, chunks
// allocated on first use, so a database of N pages costs N/8 bytes and a
// stray huge page number costs one chunk, never a node per page.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace tarnwell {

class PageSet {
 public:
  void Add(uint32_t pgno);
  bool Contains(uint32_t pgno) const;
  // Forgets every page above `max`.
  void TruncateAbove(uint32_t max);
  void Clear() { chunks_.clear(); }
  size_t Size() const;

 private:
  static constexpr uint32_t kChunkBits = 16;
  static constexpr size_t kWords = (size_t{1} << kChunkBits) / 64;
  std::map<uint32_t, std::vector<uint64_t>> chunks_;
};

}  // namespace tarnwell
