// Names in the older replica layout, as a directory listing gives them:
// generations (16 lower-case hex digits), snapshots ("%08x.snapshot.lz4")
// and WAL segments ("%08x_%08x.wal.lz4"). Anything else in those
// directories is not ours and is passed over, so the parsers say no rather
// than fail.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwell::file {

bool isGenerationName(std::string_view name);
bool parseSnapshotName(std::string_view name, int64_t& index);
bool parseWALSegmentName(std::string_view name, int64_t& index, int64_t& offset);

}  // namespace tarnwell::file
