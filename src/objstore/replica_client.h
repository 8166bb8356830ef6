// The replica client for a replica kept as objects in a bucket, over any
// Store (objstore/store.h). A replica at <scheme>://bucket/db keeps its files
// as objects db/pgf/<level>/<min>-<max>.pgf. Every stored file is validated
// completely first and created under the store's "does not exist" condition,
// with the PGF header's timestamp in the object metadata "tarnwell-timestamp",
// so nothing stored is ever replaced.
//
// The store is opened lazily, once, under the client's lock, by Init or by
// the first operation (each calls Init itself); a failure leaves the client
// without one, so that the next call tries again. Remote operations are
// counted in the replica operation metrics under the client's Type().
#pragma once

#include <memory>
#include <string>

#include "base/log.h"
#include "base/thread_annotations.h"
#include "objstore/store.h"
#include "tarnwell/replica/replica_client.h"

namespace tarnwell::objstore {

inline constexpr const char* MetadataKeyTimestamp = "tarnwell-timestamp";

class ReplicaClient : public tarnwell::ReplicaClient {
 public:
  // `type` is the URL scheme ("gs"), also the logger's group and the prefix
  // of error texts; `service` names the store in them ("GCS").
  ReplicaClient(std::string type, std::string service);

  std::string Type() const final { return type_; }
  void SetLogger(const base::Logger& logger) final;
  Error Init(const Context& ctx) final;

  Result<std::unique_ptr<pgf::FileIterator>> PGFFiles(const Context& ctx, int level, TXID seek, bool useMetadata) final;
  // A missing object is base::ErrNotExist itself.
  Result<std::unique_ptr<base::ReadCloser>> OpenPGFFile(const Context& ctx, int level, TXID minTXID, TXID maxTXID,
                                                        int64_t offset, int64_t size) final;
  Result<pgf::FileInfoPtr> WritePGFFile(const Context& ctx, int level, TXID minTXID, TXID maxTXID,
                                        base::Reader& rd) final;
  // From the file's metadata, read by HEAD where the listing lacks it.
  Result<std::chrono::system_clock::time_point> PGFFileCreatedAt(const Context& ctx, const pgf::FileInfo& info) final;
  Error DeletePGFFiles(const Context& ctx, const pgf::FileInfoSlice& a) final;
  // Removes every object under Path + "/". A replica at the bucket root
  // ("." or "") owns only the objects under "pgf/", and only those go.
  Error DeleteAll(const Context& ctx) final;
  // The largest TXID of the replica's files, leaving out level-0 files that
  // start below minL0TXID; 0 when there is none.
  Result<TXID> MaxPGFTXID(const Context& ctx, TXID minL0TXID);

  // The replica's URL, <type>://bucket[/prefix], with the settings a store
  // keeps in its query; never a credential.
  virtual std::string URL() const;

  std::string Bucket;
  std::string Path;  // object-name prefix of the replica root; may be "" or "."

 protected:
  // Opens the store of Bucket (an error that names the bucket and service).
  virtual Result<std::shared_ptr<Store>> openStore(const Context& ctx, const base::Logger& logger) = 0;

 private:
  // The store once Init has succeeded.
  Result<std::shared_ptr<Store>> store(const Context& ctx);
  void countOperation(const char* op, int64_t bytes = 0) const;
  base::Logger log() const;

  const std::string type_;
  const std::string service_;
  mutable base::Mutex mu_;  // guards the lazy opening of the store, and the logger
  std::shared_ptr<Store> store_ GUARDED_BY(mu_);
  base::Logger logger_ GUARDED_BY(mu_);
};

}  // namespace tarnwell::objstore
