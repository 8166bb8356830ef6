// Reconstruction: the chain's validated copies applied page by page to the
// database file, pages that no file wrote zero-filled only where the free
// list proves them unused, and the file flushed.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/io.h"
#include "pgf/pgf.h"
#include "tarnwell/recovery/page_set.h"
#include "tarnwell/recovery/recovery_options.h"
#include "tarnwell/recovery/recovery_report.h"
#include "tarnwell/recovery/recovery_staging.h"

namespace tarnwell {

// What the rebuilt file is: the last applied file's header and the
// post-apply checksum of its trailer (0 when it carries none).
struct RebuiltDatabase {
  pgf::Header header;
  pgf::Checksum postApply = 0;
};

// Applies the chain to the empty database file `db`, zero-fills the pages
// the free list proves free (listed in report.ZeroFilledPages) and flushes
// the file. A file that abuts the one before it must start from the state
// that one left (checkRecoveryChainLink). `progress`, when set, hears of the
// files applied and the pages written.
base::Result<RebuiltDatabase> rebuildRecoveryDatabase(const base::Context& ctx, base::File& db,
                                                      const std::vector<recoveryCandidate>& selected,
                                                      RecoveryReport& report,
                                                      const RecoveryProgressFunc& progress = {});

// The header of an applied file comes back with any error, once it was read.
struct AppliedHeader {
  pgf::Header header;
  base::Error err;
  pgf::Checksum postApply = 0;  // the trailer's, once the file is applied
};
// Applies one validated PGF file to the database file `dst`; `onPage`, when
// set, is called after each page written.
AppliedHeader applyRecoveryPGF(const base::Context& ctx, base::File& dst, base::Reader& src, uint32_t pageSize,
                               PageSet& present, const std::function<void()>& onPage = {});

// Writes a zero page at each listed page.
class PageWriterAt {
 public:
  virtual ~PageWriterAt() = default;
  virtual base::IOResult WriteAt(base::ConstBytes p, int64_t off) = 0;
};
base::Error zeroRecoveryPages(const base::Context& ctx, PageWriterAt& dst, uint32_t pageSize,
                              const std::vector<uint32_t>& pages);

}  // namespace tarnwell
