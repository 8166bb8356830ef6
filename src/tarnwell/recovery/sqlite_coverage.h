// Which pages of a rebuilt SQLite image may be zero-filled. A page no PGF
// file wrote is only safe to fill with zeroes when the image's own free list
// proves it an unused leaf page; everything else is an error.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarnwell {

// Whether a page was written by an applied file.
using PagePresentFunc = std::function<bool(uint32_t pgno)>;
// Reads one page of the image; must give exactly pageSize bytes.
using PageReadFunc = std::function<base::Result<std::vector<uint8_t>>(uint32_t pgno)>;

// The pages in 1..commit (lock page excepted) that `present` denies, in
// ascending order, after proving each one a free-list leaf. Reads page 1 and
// the trunk pages only when some page is missing.
base::Result<std::vector<uint32_t>> missingSQLitePages(const base::Context& ctx, uint32_t pageSize, uint32_t commit,
                                                       const PagePresentFunc& present, const PageReadFunc& readPage);

// Validates the header of page 1 and the whole free-list chain, and returns
// the set of free-list leaf pages (trunks excluded).
base::Result<std::unordered_set<uint32_t>> sqliteFreeLeafPages(uint32_t pageSize, uint32_t commit,
                                                               const PagePresentFunc& present,
                                                               const PageReadFunc& readPage);

}  // namespace tarnwell
