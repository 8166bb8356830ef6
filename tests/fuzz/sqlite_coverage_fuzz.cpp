// Feeds hostile database images to the free-list analysis that decides which
// unwritten pages may be zero-filled. The input is the image: its own header
// gives the page size and page count (the count capped so that a run stays
// short), and the pages past the end of the input are the unwritten ones.
// The analysis may read only written pages, and any page it lets be
// zero-filled must be unwritten and a free-list leaf.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/context.h"
#include "pgf/pgf.h"
#include "tarnwell/recovery/sqlite_coverage.h"

namespace {

constexpr uint32_t kMaxPages = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t pageSize = 512;
  uint32_t commit = 1;
  if (size >= 32) {
    pageSize = pgf::GetU16(data + 16);
    if (pageSize == 1) pageSize = 65536;
    commit = std::min(pgf::GetU32(data + 28), kMaxPages);
  }
  if (pageSize == 0) pageSize = 512;
  const uint64_t written = (size + pageSize - 1) / pageSize;

  const tarnwell::PagePresentFunc present = [&](uint32_t p) { return p >= 1 && p <= written; };
  const tarnwell::PageReadFunc read = [&](uint32_t p) -> base::Result<std::vector<uint8_t>> {
    if (!present(p)) std::abort();  // only written pages may be read
    std::vector<uint8_t> page(pageSize);
    const size_t from = static_cast<size_t>(p - 1) * pageSize;
    std::memcpy(page.data(), data + from, std::min<size_t>(pageSize, size - from));
    return page;
  };

  auto leaves = tarnwell::sqliteFreeLeafPages(pageSize, commit, present, read);
  if (leaves.ok()) {
    const uint32_t lock = pgf::LockPgno(pageSize);
    for (uint32_t p : *leaves) {
      if (p <= 1 || p > commit || p == lock) std::abort();
    }
  }
  auto missing = tarnwell::missingSQLitePages(base::Context::Background(), pageSize, commit, present, read);
  if (missing.ok()) {
    if (!std::is_sorted(missing->begin(), missing->end())) std::abort();
    for (uint32_t p : *missing) {
      if (present(p) || !leaves.ok() || !leaves->count(p)) std::abort();
    }
  }
  return 0;
}
