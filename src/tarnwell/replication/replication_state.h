// The replicating process's record of where its database replicates to and
// how far the replica had got at its last successful upload, kept in the
// metadata directory so that other processes (`tarnwell status`) can see what
// otherwise lives only in that process's memory.
//
// The file is small JSON, replaced atomically (a fixed temporary name next to
// it, flushed, renamed over it, the directory flushed), so a reader sees the
// old record or the new one, never a mix. It never holds credentials: the
// replica is named by a directory or by a URL without userinfo or query.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/sys_time.h"
#include "pgf/pgf.h"

namespace tarnwell {

// Its name in the metadata directory, and the temporary name it is written
// under. Both belong to the engine: reset removes them.
inline constexpr const char* ReplicationStateFileName = "tarnwell-state.json";
inline constexpr const char* ReplicationStateTempName = "tarnwell-state.json.tmp";

struct ReplicationState {
  // The replica: a directory or a URL without credentials.
  std::string Replica;
  // The replica's newest TXID when the upload run ended.
  pgf::TXID ReplicaTXID = 0;
  // When that run ended.
  base::SysTime LastUploadAt{};
};

base::Error WriteReplicationState(const std::string& metaPath, const ReplicationState& s);
// Replaces metaPath/name with `content`: written to metaPath/tmpName, flushed,
// renamed over it and the directory flushed; the temporary goes on failure.
base::Error WriteMetaFile(const std::string& metaPath, const std::string& name, const std::string& tmpName,
                          const std::string& content);
// The record in metaPath; nullopt when there is none. A file that is not a
// record this code wrote (damaged, too large, missing members) is an error.
base::Result<std::optional<ReplicationState>> ReadReplicationState(const std::string& metaPath);
// Removes the record and a temporary left by a killed writer; missing ones
// are no error.
base::Error RemoveReplicationState(const std::string& metaPath);

}  // namespace tarnwell
