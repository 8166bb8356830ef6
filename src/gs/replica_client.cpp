#include "gs/replica_client.h"

#include <utility>

namespace tarnwell::gs {

namespace {

objstore::ObjectInfo infoOf(ObjectAttrs a) {
  return objstore::ObjectInfo{
      .name = std::move(a.Name), .size = a.Size, .created = a.Created, .metadata = std::move(a.Metadata)};
}

class objectLister final : public objstore::ObjectLister {
 public:
  explicit objectLister(std::unique_ptr<ObjectIterator> it) : it_(std::move(it)) {}
  Error Next(objstore::ObjectInfo& out) override {
    ObjectAttrs a;
    Error err = it_->Next(a);
    if (err == ErrIteratorDone) return objstore::ErrListDone;
    if (err) return err;
    out = infoOf(std::move(a));
    return Error();
  }
  Result<bool> NextPage(std::vector<objstore::ObjectInfo>& out) override {
    std::vector<ObjectAttrs> page;
    auto more = it_->NextPage(page);
    if (!more) return more.error();
    for (ObjectAttrs& a : page) out.push_back(infoOf(std::move(a)));
    return *more;
  }

 private:
  std::unique_ptr<ObjectIterator> it_;
};

// A bucket as an object store. The listing carries the metadata, and
// uploads carry "ifGenerationMatch=0"; a missing object's error is also
// base::ErrNotExist.
class bucketStore final : public objstore::Store {
 public:
  explicit bucketStore(BucketHandle b) : b_(std::move(b)) {}

  std::unique_ptr<objstore::ObjectLister> List(const Context& ctx, objstore::ListRequest req) override {
    Query q;
    q.Prefix = std::move(req.prefix);
    q.StartOffset = std::move(req.startAt);
    q.EndOffset = std::move(req.endBefore);
    q.Fields = req.details ? std::vector<std::string>{"name", "size", "timeCreated", "metadata"}
                           : std::vector<std::string>{"name"};
    return std::make_unique<objectLister>(b_.Objects(ctx, std::move(q)));
  }
  bool ListsMetadata() const override { return true; }
  Result<std::unique_ptr<objstore::ObjectReader>> OpenRange(const Context& ctx, const std::string& name, int64_t offset,
                                                            int64_t length) override {
    return b_.NewRangeReader(ctx, name, offset, length);
  }
  Error Create(const Context& ctx, const std::string& name, const std::map<std::string, std::string>& metadata,
               base::ReaderAt& src, int64_t size) override {
    UploadRequest u;
    u.name = name;
    u.metadata = metadata;
    u.ifNotExists = true;
    auto attrs = b_.Upload(ctx, u, src, size);
    return attrs ? Error() : attrs.error();
  }
  Error Delete(const Context& ctx, const std::string& name) override { return b_.Delete(ctx, name); }
  Result<objstore::ObjectInfo> Head(const Context& ctx, const std::string& name) override {
    auto a = b_.Attrs(ctx, name);
    if (!a) return a.error();
    return infoOf(std::move(*a));
  }

 private:
  BucketHandle b_;
};

}  // namespace

ReplicaClient::ReplicaClient() : objstore::ReplicaClient(ReplicaClientType, "GCS") {}

Result<std::shared_ptr<objstore::Store>> ReplicaClient::openStore(const Context& ctx, const base::Logger& logger) {
  StorageOptions opt = Options;
  opt.logger = logger;
  auto c = StorageClient::FromEnvironment(ctx, std::move(opt));
  if (!c) return base::Errorf("failed to create GCS client (bucket: %s): %w", Bucket, c.error());
  return NewBucketStore(std::move(*c), Bucket);
}

std::shared_ptr<objstore::Store> NewBucketStore(std::shared_ptr<StorageClient> client, std::string bucket) {
  return std::make_shared<bucketStore>(BucketHandle(std::move(client), std::move(bucket)));
}

std::shared_ptr<ReplicaClient> NewReplicaClient() { return std::make_shared<ReplicaClient>(); }

Result<std::shared_ptr<tarnwell::ReplicaClient>> NewReplicaClientFromURL(const std::string&, const std::string& host,
                                                                         const std::string& urlPath,
                                                                         const std::optional<URLValues>&,
                                                                         const std::optional<URLUserinfo>&) {
  if (host.empty()) return Error::New("bucket required for gs replica URL");
  auto c = NewReplicaClient();
  c->Bucket = host;
  c->Path = urlPath;
  return std::shared_ptr<tarnwell::ReplicaClient>(std::move(c));
}

void RegisterGSReplicaClient() { RegisterReplicaClientFactory(ReplicaClientType, NewReplicaClientFromURL); }

namespace {

// Registers the scheme at start-up. It lives in the unit that defines
// NewReplicaClient, so any program that builds a gs client links it in.
const bool kRegistered = (RegisterGSReplicaClient(), true);

}  // namespace

}  // namespace tarnwell::gs
