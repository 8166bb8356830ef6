// Feeds arbitrary names to the parsers of what a replica listing returns:
// PGF file names, the older layout's generation, snapshot and WAL segment
// names, and the RFC 3339 times of bucket objects and their metadata.
// Whatever a parser accepts must be the one name that formatting its value
// gives back, so that no two names can claim the same file.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/format.h"
#include "file/legacy_names.h"
#include "objstore/rfc3339.h"
#include "pgf/pgf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);

  if (auto r = pgf::ParseFilename(name); r.ok()) {
    if (pgf::FormatFilename(r->MinTXID, r->MaxTXID) != name) std::abort();
  }

  int64_t index = 0, offset = 0;
  if (tarnwell::file::parseSnapshotName(name, index)) {
    if (index < 0 || base::Format("%08x.snapshot.lz4", index) != name) std::abort();
  }
  if (tarnwell::file::parseWALSegmentName(name, index, offset)) {
    if (index < 0 || offset < 0 || base::Format("%08x_%08x.wal.lz4", index, offset) != name) std::abort();
  }
  (void)tarnwell::file::isGenerationName(name);

  // A time that parses must survive formatting and parsing again unchanged.
  if (auto t = tarnwell::objstore::ParseRFC3339(name)) {
    auto again = tarnwell::objstore::ParseRFC3339(tarnwell::objstore::FormatRFC3339(*t));
    if (!again || *again != *t) std::abort();
  }
  return 0;
}
