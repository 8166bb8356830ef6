// The replica client for a replica kept as objects in a Google Cloud Storage
// bucket (type "gs"). A replica at gs://bucket/db keeps its files as objects
// db/pgf/<level>/<min>-<max>.pgf. Every stored file is validated completely
// first and uploaded under the "does not exist" precondition, with the PGF
// header's timestamp in the object metadata "tarnwell-timestamp", so nothing
// stored is ever replaced.
//
// The service connection is made lazily, once, under the client's lock, by
// Init or by the first operation (each calls Init itself). Remote operations
// are counted in the replica operation metrics with replica_type "gs".
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.h"
#include "gs/storage.h"
#include "tarnwell/replica_client.h"

namespace tarnwell::gs {

inline constexpr const char* ReplicaClientType = "gs";
inline constexpr const char* MetadataKeyTimestamp = "tarnwell-timestamp";

class ReplicaClient final : public tarnwell::ReplicaClient {
 public:
  // No bucket and no path yet; logs through the default logger under "gs".
  ReplicaClient();

  std::string Type() const override { return ReplicaClientType; }
  void SetLogger(const base::Logger& logger) override;
  // Creates the storage client (from STORAGE_EMULATOR_HOST or the
  // application default credentials) unless it exists; a failure leaves the
  // client without one, so that the next call tries again.
  Error Init(const Context& ctx) override;

  Result<std::unique_ptr<pgf::FileIterator>> PGFFiles(const Context& ctx, int level, TXID seek,
                                                      bool useMetadata) override;
  // A missing object is base::ErrNotExist itself.
  Result<std::unique_ptr<base::ReadCloser>> OpenPGFFile(const Context& ctx, int level, TXID minTXID, TXID maxTXID,
                                                        int64_t offset, int64_t size) override;
  Result<pgf::FileInfoPtr> WritePGFFile(const Context& ctx, int level, TXID minTXID, TXID maxTXID,
                                        base::Reader& rd) override;
  Error DeletePGFFiles(const Context& ctx, const pgf::FileInfoSlice& a) override;
  // Removes every object under Path + "/". A replica at the bucket root
  // ("." or "") owns only the objects under "pgf/", and only those go.
  Error DeleteAll(const Context& ctx) override;
  // The largest TXID of the replica's files, leaving out level-0 files that
  // start below minL0TXID; 0 when there is none.
  Result<TXID> MaxPGFTXID(const Context& ctx, TXID minL0TXID);

  std::string Bucket;
  std::string Path;  // object-name prefix of the replica root; may be "" or "."

  // Settings for the storage client Init creates (retries, timeouts, chunk
  // sizes); the endpoint and credentials always come from the environment.
  StorageOptions Options;

 private:
  // The bucket handle once Init has succeeded.
  Result<BucketHandle> bucket(const Context& ctx);

  std::mutex mu;  // guards the lazy creation of client and bkt
  std::shared_ptr<StorageClient> client;
  std::optional<BucketHandle> bkt;
  base::Logger logger;
};

std::shared_ptr<ReplicaClient> NewReplicaClient();

// The factory registered under "gs": the URL's host is the bucket, its path
// the replica root.
Result<std::shared_ptr<tarnwell::ReplicaClient>> NewReplicaClientFromURL(const std::string& scheme,
                                                                         const std::string& host,
                                                                         const std::string& urlPath,
                                                                         const std::optional<URLValues>& query,
                                                                         const std::optional<URLUserinfo>& userinfo);

// Registers the factory under "gs". It also runs at start-up from this
// unit's static initialisation; calling it again is harmless.
void RegisterGSReplicaClient();

// The operations over any bucket handle and root prefix.
Result<TXID> MaxPGFTXIDInBucket(const Context& ctx, const BucketHandle& bucket, const std::string& prefix,
                                TXID minL0TXID);
Result<pgf::FileInfoPtr> WritePGFFileToBucket(const Context& ctx, const BucketHandle& bucket, const std::string& prefix,
                                              int level, TXID minTXID, TXID maxTXID, base::Reader& rd);

}  // namespace tarnwell::gs
