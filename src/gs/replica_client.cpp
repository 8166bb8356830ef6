#include "gs/replica_client.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/scope_guard.h"
#include "base/sys_time.h"
#include "gs/level_listing.h"
#include "internal/operation_metrics.h"
#include "tarnwell/tarnwell.h"
#include "tarnwell/validated_pgf.h"

namespace tarnwell::gs {

namespace {

void countOperation(const char* op, int64_t bytes = 0) {
  internal::CountReplicaOperation(ReplicaClientType, op, bytes);
}

// The last element of an object name, trailing slashes ignored.
std::string_view lastElement(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The files of one level, read from a listing of the level's prefix.
class pgfFileIterator final : public pgf::FileIterator {
 public:
  pgfFileIterator(std::unique_ptr<LevelListing> it, int level) : it(std::move(it)), level(level) {}

  bool Next() override {
    if (err) return false;
    for (;;) {
      ObjectAttrs attrs;
      Error e = it->Next(attrs);
      if (e == ErrIteratorDone) return false;
      if (e) {
        err = e;
        return false;
      }
      // Only the last element is a file name: an object one directory deeper
      // inside the level is still a file of this level.
      auto r = pgf::ParseFilename(lastElement(attrs.Name));
      if (!r) continue;
      info = std::make_shared<pgf::FileInfo>(pgf::FileInfo{.Level = level,
                                                           .MinTXID = r->MinTXID,
                                                           .MaxTXID = r->MaxTXID,
                                                           .Size = attrs.Size,
                                                           .CreatedAt = createdAt(attrs)});
      return true;
    }
  }
  pgf::FileInfoPtr Item() override { return info; }
  Error Err() override { return err; }
  Error Close() override { return err; }

 private:
  // The header timestamp written at upload is preferred to the object's
  // creation time, which is when the upload happened.
  static base::SysTime createdAt(const ObjectAttrs& attrs) {
    if (attrs.Metadata) {
      auto it = attrs.Metadata->find(MetadataKeyTimestamp);
      if (it != attrs.Metadata->end()) {
        if (auto t = ParseRFC3339(it->second)) return *t;
      }
    }
    return attrs.Created;
  }

  std::unique_ptr<LevelListing> it;
  int level;
  pgf::FileInfoPtr info;
  Error err;
};

// "0".."9" as a level; anything else is not one.
bool parseLevel(std::string_view s, int& level) {
  if (s.empty() || s.size() > 3 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  level = std::stoi(std::string(s));
  return level <= SnapshotLevel;
}

}  // namespace

// --- the client -------------------------------------------------------------------

ReplicaClient::ReplicaClient() : logger(base::DefaultLogger().WithGroup(ReplicaClientType)) {}

void ReplicaClient::SetLogger(const base::Logger& l) {
  std::lock_guard lk(mu);
  logger = l.WithGroup(ReplicaClientType);
}

Error ReplicaClient::Init(const Context& ctx) {
  std::lock_guard lk(mu);
  if (client) return Error();
  StorageOptions opt = Options;
  opt.logger = logger;
  auto c = StorageClient::FromEnvironment(ctx, std::move(opt));
  if (!c) return base::Errorf("failed to create GCS client (bucket: %s): %w", Bucket, c.error());
  client = std::move(*c);
  bkt.emplace(client, Bucket);
  return Error();
}

Result<BucketHandle> ReplicaClient::bucket(const Context& ctx) {
  if (Error err = Init(ctx)) return err;
  std::lock_guard lk(mu);
  return *bkt;
}

Result<std::unique_ptr<pgf::FileIterator>> ReplicaClient::PGFFiles(const Context& ctx, int level, TXID seek, bool) {
  auto b = bucket(ctx);
  if (!b) return b.error();
  const std::string prefix = PGFLevelDir(Path, level) + "/";
  // File names start with the zero-padded MinTXID, so the listing can begin
  // at the first file at or after `seek` and never fetch the ones before.
  std::string start = seek != 0 ? prefix + pgf::TXIDString(seek) : std::string();
  return std::make_unique<pgfFileIterator>(
      std::make_unique<LevelListing>(ctx, *b, prefix, std::move(start),
                                     std::vector<std::string>{"name", "size", "timeCreated", "metadata"}),
      level);
}

Result<std::unique_ptr<base::ReadCloser>> ReplicaClient::OpenPGFFile(const Context& ctx, int level, TXID minTXID,
                                                                     TXID maxTXID, int64_t offset, int64_t size) {
  auto b = bucket(ctx);
  if (!b) return b.error();
  const std::string key = PGFFilePath(Path, level, minTXID, maxTXID);
  auto r = b->NewRangeReader(ctx, key, offset, size > 0 ? size : -1);
  if (!r) {
    // Callers test for a missing file the same way for every client.
    if (base::Is(r.error(), ErrObjectNotExist)) return base::ErrNotExist;
    return r.error();
  }
  countOperation("GET", (*r)->Size());
  return std::unique_ptr<base::ReadCloser>(std::move(*r));
}

Result<pgf::FileInfoPtr> ReplicaClient::WritePGFFile(const Context& ctx, int level, TXID minTXID, TXID maxTXID,
                                                     base::Reader& rd) {
  auto b = bucket(ctx);
  if (!b) return b.error();
  return WritePGFFileToBucket(ctx, *b, Path, level, minTXID, maxTXID, rd);
}

Error ReplicaClient::DeletePGFFiles(const Context& ctx, const pgf::FileInfoSlice& a) {
  auto b = bucket(ctx);
  if (!b) return b.error();
  for (const pgf::FileInfoPtr& info : a) {
    // Checked between files as every operation checks its context between
    // units of work, and as the file client does: a cancelled caller gets
    // the context's own error, unwrapped, and no request is started that it
    // no longer wants. Files earlier in the list stay removed either way.
    if (Error err = ctx.Err()) return err;
    const std::string key = PGFFilePath(Path, info->Level, info->MinTXID, info->MaxTXID);
    logger.Debug("deleting pgf file", {{"level", info->Level},
                                       {"minTXID", pgf::TXIDString(info->MinTXID)},
                                       {"maxTXID", pgf::TXIDString(info->MaxTXID)},
                                       {"key", key}});
    Error err = b->Delete(ctx, key);
    if (err && !base::Is(err, ErrObjectNotExist)) return base::Errorf("gs: cannot delete pgf file %q: %w", key, err);
    countOperation("DELETE");
  }
  return Error();
}

Error ReplicaClient::DeleteAll(const Context& ctx) {
  auto b = bucket(ctx);
  if (!b) return b.error();
  countOperation("LIST");
  // A replica at the bucket root shares the bucket with whatever else is in
  // it; it owns only its "pgf/" tree, so that is all that goes. Deleting
  // "everything under the root" there would empty the whole bucket.
  const std::string root = base::PathClean(Path);
  Query q;
  q.Prefix = root == "." || root == "/" ? base::PathJoin(root, "pgf") + "/" : root + "/";
  q.Fields = {"name"};
  auto it = b->Objects(ctx, q);
  for (;;) {
    ObjectAttrs attrs;
    Error err = it->Next(attrs);
    if (err == ErrIteratorDone) return Error();
    if (err) return base::Errorf("failed to list objects in GCS bucket %s (path: %s): %w", Bucket, Path, err);
    Error del = b->Delete(ctx, attrs.Name);
    if (del && base::Is(del, ErrObjectNotExist)) continue;
    if (del) return base::Errorf("gs: cannot delete object %q: %w", attrs.Name, del);
    countOperation("DELETE");
  }
}

Result<TXID> ReplicaClient::MaxPGFTXID(const Context& ctx, TXID minL0TXID) {
  auto b = bucket(ctx);
  if (!b) return b.error();
  return MaxPGFTXIDInBucket(ctx, *b, Path, minL0TXID);
}

// --- over any bucket -------------------------------------------------------------------

Result<TXID> MaxPGFTXIDInBucket(const Context& ctx, const BucketHandle& bucket, const std::string& prefix,
                                TXID minL0TXID) {
  const std::string root = base::PathJoin(prefix, "pgf") + "/";
  Query q;
  q.Prefix = root;
  // Level 0 sorts first: its files below minL0TXID are skipped by the
  // service, not fetched.
  q.StartOffset = root + "0/" + pgf::TXIDString(minL0TXID);
  q.Fields = {"name"};
  auto it = bucket.Objects(ctx, std::move(q));
  TXID result = 0;
  for (;;) {
    if (Error err = ctx.Err()) return err;
    ObjectAttrs attrs;
    Error err = it->Next(attrs);
    if (err == ErrIteratorDone) return result;
    if (err) return base::Errorf("inventory replica position: %w", err);
    std::string_view rest = attrs.Name;
    if (rest.starts_with(root)) rest.remove_prefix(root.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) continue;
    int level = 0;
    if (!parseLevel(rest.substr(0, slash), level)) continue;
    auto r = pgf::ParseFilename(rest.substr(slash + 1));
    if (!r) continue;
    if (level == 0 && r->MinTXID < minL0TXID) continue;
    result = std::max(result, r->MaxTXID);
  }
}

Result<pgf::FileInfoPtr> WritePGFFileToBucket(const Context& ctx, const BucketHandle& bucket, const std::string& prefix,
                                              int level, TXID minTXID, TXID maxTXID, base::Reader& rd) {
  const std::string key = PGFFilePath(prefix, level, minTXID, maxTXID);
  auto staged = StagePGF(ctx, rd, level, minTXID, maxTXID, StageOptions{.keepName = false});
  if (!staged) return staged.error();
  ValidatedPGF& v = **staged;  // closed, and so gone, when `staged` goes, on every way out

  const int64_t timestamp = v.Header.Timestamp;
  const base::SysTime createdAt = base::SysTimeFromUnixMillis(timestamp);
  auto st = v.Stat();
  if (!st) return st.error();

  // The upload runs under a context of its own, ended on every way out, so
  // an upload that did not complete is abandoned.
  auto [uploadCtx, cancelUpload] = base::WithCancel(ctx);
  base::ScopeGuard endUpload([cancel = cancelUpload] { cancel(); });
  UploadRequest u;
  u.name = key;
  u.metadata[MetadataKeyTimestamp] = FormatRFC3339Millis(timestamp);
  u.ifNotExists = true;
  auto attrs = bucket.Upload(uploadCtx, u, v, st->size);
  if (!attrs) return attrs.error();

  countOperation("PUT", st->size);
  return pgf::FileInfoPtr(std::make_shared<pgf::FileInfo>(
      pgf::FileInfo{.Level = level, .MinTXID = minTXID, .MaxTXID = maxTXID, .Size = st->size, .CreatedAt = createdAt}));
}

// --- construction and registration ----------------------------------------------------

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
