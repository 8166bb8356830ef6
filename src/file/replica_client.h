// The replica client for a replica kept in a local directory tree (type
// "file"). Layout: root/pgf/<level>/<min>-<max>.pgf, with the platform's
// path separator. Files are validated completely before they are stored and
// published with a hard link, so nothing stored is ever replaced. The client
// also lists and opens the older layout under root/generations.
//
// The client is a plain value: no lock, no handles held between operations.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/file.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "tarnwell/replica/replica_client.h"
#include "tarnwell/replica/replica_client_v3.h"

namespace tarnwell::file {

inline constexpr const char* ReplicaClientType = "file";

// File information of the replicated database, supplied by the replica
// object that owns a client (replication engine), when its database is known.
// New directories then take the directory's permissions and stored files the
// database file's.
struct DBFileInfo {
  base::FileStat file;
  base::FileStat dir;
};
using ReplicaOwner = std::function<std::optional<DBFileInfo>()>;

class ReplicaClient final : public tarnwell::ReplicaClient, public tarnwell::ReplicaClientV3 {
 public:
  // A client rooted at `path` logging through the default logger under "file".
  explicit ReplicaClient(std::string path);

  const std::string& Path() const { return path_; }
  std::string Type() const override { return ReplicaClientType; }
  Error Init(const Context&) override { return Error(); }
  void SetLogger(const base::Logger& logger) override;

  std::string PGFLevelDir(int level) const;
  std::string PGFFilePath(int level, TXID minTXID, TXID maxTXID) const;

  Result<std::unique_ptr<pgf::FileIterator>> PGFFiles(const Context& ctx, int level, TXID seek,
                                                      bool useMetadata) override;
  Result<std::unique_ptr<base::ReadCloser>> OpenPGFFile(const Context& ctx, int level, TXID minTXID, TXID maxTXID,
                                                        int64_t offset, int64_t size) override;
  // Stages and validates the stream in a temporary file next to the target,
  // then hard-links it into place; an existing target makes it fail.
  Result<pgf::FileInfoPtr> WritePGFFile(const Context& ctx, int level, TXID minTXID, TXID maxTXID,
                                        base::Reader& rd) override;
  Error DeletePGFFiles(const Context& ctx, const pgf::FileInfoSlice& a) override;
  Error DeleteAll(const Context& ctx) override;
  // Files arrive under their final names by a hard link, which the watch
  // sees; temporaries beside them do not wake it.
  std::unique_ptr<tarnwell::internal::DirWatch> WatchLevel(int level) override;

  Result<std::vector<std::string>> GenerationsV3(const Context& ctx) override;
  Result<std::unique_ptr<base::ReadCloser>> OpenSnapshotV3(const Context& ctx, const std::string& generation,
                                                           int64_t index) override;
  Result<std::unique_ptr<base::ReadCloser>> OpenWALSegmentV3(const Context& ctx, const std::string& generation,
                                                             int64_t index, int64_t offset) override;
  Result<std::vector<SnapshotInfoV3>> SnapshotsV3(const Context& ctx, const std::string& generation) override;
  Result<std::vector<WALSegmentInfoV3>> WALSegmentsV3(const Context& ctx, const std::string& generation) override;

  // Owner link; empty when the recovery command builds the client.
  ReplicaOwner Replica;

  // A temporary file that no writer holds and that has not been written for
  // this long was left by a killed writer; writes into a level remove such
  // files, at the first write and then at most once per this period, so a
  // process restarted at once after a kill still removes what it left. Set
  // before the first write.
  std::chrono::nanoseconds AbandonedTempAfter = std::chrono::minutes(1);

 private:
  std::string path_;
  base::Logger logger_;
  // When this client last removed the abandoned temporaries of a level.
  base::Mutex sweptMu_;
  std::map<int, std::chrono::steady_clock::time_point> sweptAt_ GUARDED_BY(sweptMu_);
};

std::shared_ptr<ReplicaClient> NewReplicaClient(std::string path);

// The factory registered under "file": the URL path is the root.
Result<std::shared_ptr<tarnwell::ReplicaClient>> NewReplicaClientFromURL(const std::string& scheme,
                                                                         const std::string& host,
                                                                         const std::string& urlPath,
                                                                         const std::optional<URLValues>& query,
                                                                         const std::optional<URLUserinfo>& userinfo);

// Registers the factory under "file". It also runs at start-up from this
// unit's static initialisation; calling it again is harmless.
void RegisterFileReplicaClient();

}  // namespace tarnwell::file
