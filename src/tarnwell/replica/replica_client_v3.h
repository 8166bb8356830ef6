// The older replica layout (generations, snapshots and WAL segments), which
// some clients can still list and read. Nothing writes it any more.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/io.h"

namespace tarnwell {

struct SnapshotInfoV3 {
  std::string Generation;
  int64_t Index = 0;  // 8 hex digits, up to 0xffffffff
  int64_t Size = 0;
  base::SysTime CreatedAt{};
};

struct WALSegmentInfoV3 {
  std::string Generation;
  int64_t Index = 0;  // 8 hex digits, up to 0xffffffff
  int64_t Offset = 0;
  int64_t Size = 0;
  base::SysTime CreatedAt{};
};

// Read access to the older layout. Listings of a missing directory are empty;
// opened streams yield decompressed content and must be closed.
class ReplicaClientV3 {
 public:
  virtual ~ReplicaClientV3() = default;

  // Generation names (16 hex digits), ascending.
  virtual base::Result<std::vector<std::string>> GenerationsV3(const base::Context& ctx) = 0;
  virtual base::Result<std::unique_ptr<base::ReadCloser>> OpenSnapshotV3(const base::Context& ctx,
                                                                         const std::string& generation,
                                                                         int64_t index) = 0;
  virtual base::Result<std::unique_ptr<base::ReadCloser>> OpenWALSegmentV3(const base::Context& ctx,
                                                                           const std::string& generation, int64_t index,
                                                                           int64_t offset) = 0;
  // Ascending by Index.
  virtual base::Result<std::vector<SnapshotInfoV3>> SnapshotsV3(const base::Context& ctx,
                                                                const std::string& generation) = 0;
  // Ascending by Index, then Offset.
  virtual base::Result<std::vector<WALSegmentInfoV3>> WALSegmentsV3(const base::Context& ctx,
                                                                    const std::string& generation) = 0;
};

}  // namespace tarnwell
