// The replica client for a replica kept as objects in a Google Cloud Storage
// bucket (type "gs"): the object-store replica client (objstore/replica_client.h)
// over this package's StorageClient. Objects are uploaded under the
// "ifGenerationMatch=0" precondition, so nothing stored is ever replaced.
//
// The storage client is created from the environment (STORAGE_EMULATOR_HOST
// or the application default credentials) by Init or the first operation.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "gs/storage.h"
#include "objstore/replica_client.h"

namespace tarnwell::gs {

inline constexpr const char* ReplicaClientType = "gs";
using objstore::MetadataKeyTimestamp;

class ReplicaClient final : public objstore::ReplicaClient {
 public:
  // No bucket and no path yet; logs through the default logger under "gs".
  ReplicaClient();

  // Settings for the storage client Init creates (retries, timeouts, chunk
  // sizes); the endpoint and credentials always come from the environment.
  StorageOptions Options;

 private:
  Result<std::shared_ptr<objstore::Store>> openStore(const Context& ctx, const base::Logger& logger) override;
};

std::shared_ptr<ReplicaClient> NewReplicaClient();

// The store of one bucket over a storage client.
std::shared_ptr<objstore::Store> NewBucketStore(std::shared_ptr<StorageClient> client, std::string bucket);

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

}  // namespace tarnwell::gs
