// Feeds arbitrary bytes to the page index reader. The first byte is the
// number of pages the file is taken to hold; the rest is the index. Whatever
// the input, the map never holds more pages than that, and it is exactly the
// map the entry-by-entry reading gives (a later entry for a page replacing
// an earlier one) whenever that map fits.
#include <cstdint>
#include <cstdlib>
#include <map>

#include "base/io.h"
#include "pgf/pgf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t maxPages = data[0];
  const base::ConstBytes index(data + 1, size - 1);

  base::BytesReader r{index};
  auto decoded = pgf::DecodePageIndex(r, 3, 5, 6, maxPages);

  base::BytesReader r2{index};
  pgf::PageIndex visited;
  base::Error err = pgf::ReadPageIndex(r2, 3, 5, 6, [&](uint32_t pgno, const pgf::PageIndexElem& e) {
    if (pgno == 0) std::abort();  // the terminator is never an entry
    visited[pgno] = e;
  });

  if (decoded) {
    if (err || decoded->size() > maxPages || *decoded != visited) std::abort();
    for (const auto& [pgno, e] : *decoded) {
      if (e.Level != 3 || e.MinTXID != 5 || e.MaxTXID != 6) std::abort();
    }
  } else if (!err && visited.size() <= maxPages) {
    std::abort();  // refused an index that fits
  }
  return 0;
}
