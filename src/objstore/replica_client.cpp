#include "objstore/replica_client.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <string_view>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/scope_guard.h"
#include "base/sys_time.h"
#include "internal/operation_metrics.h"
#include "objstore/level_listing.h"
#include "tarnwell/recovery/validated_pgf.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell::objstore {

const Error ErrListDone = Error::New("objstore: end of listing");

Result<bool> ObjectLister::NextPage(std::vector<ObjectInfo>& out) {
  for (;;) {
    ObjectInfo o;
    Error err = Next(o);
    if (err == ErrListDone) return false;
    if (err) return err;
    out.push_back(std::move(o));
  }
}

namespace {

// The last element of an object name, trailing slashes ignored.
std::string_view lastElement(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// "0".."9" as a level; anything else is not one.
bool parseLevel(std::string_view s, int& level) {
  if (s.empty() || s.size() > 3 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  level = std::stoi(std::string(s));
  return level <= SnapshotLevel;
}

// The header timestamp written at upload is preferred to the object's
// creation time, which is when the upload happened.
base::SysTime createdAt(const ObjectInfo& o) {
  if (o.metadata) {
    auto it = o.metadata->find(MetadataKeyTimestamp);
    if (it != o.metadata->end()) {
      if (auto t = ParseRFC3339(it->second)) return *t;
    }
  }
  return o.created;
}

// The files of one level, read from a listing of the level's prefix. With
// `head`, each file's metadata is read from the store, whose listing lacks
// it: a batch of listed files at a time, their HEADs side by side, so that a
// long level costs a round trip per kHeadsAtOnce files, not per file.
class pgfFileIterator final : public pgf::FileIterator {
 public:
  static constexpr size_t kHeadBatch = 64;
  static constexpr size_t kHeadsAtOnce = 16;

  pgfFileIterator(Context ctx, std::shared_ptr<Store> store, std::unique_ptr<ObjectLister> it, int level, bool head)
      : ctx(std::move(ctx)), store(std::move(store)), it(std::move(it)), level(level), head(head) {}

  bool Next() override {
    while (ready.empty()) {
      if (err || done) return false;
      fill();
    }
    info = std::move(ready.front());
    ready.pop_front();
    return true;
  }
  pgf::FileInfoPtr Item() override { return info; }
  Error Err() override { return ready.empty() ? err : Error(); }
  Error Close() override { return err; }

 private:
  struct Listed {
    ObjectInfo o;
    pgf::TXID minTXID = 0, maxTXID = 0;
    Error headErr;
  };

  // The next files of the listing (one without `head`, else up to a batch),
  // with their metadata read when `head` asks for it.
  void fill() {
    std::vector<Listed> batch;
    while (batch.size() < (head ? kHeadBatch : 1)) {
      ObjectInfo o;
      Error e = it->Next(o);
      if (e == ErrListDone) {
        done = true;
        break;
      }
      if (e) {
        err = e;
        break;
      }
      // Only the last element is a file name: an object one directory deeper
      // inside the level is still a file of this level.
      auto r = pgf::ParseFilename(lastElement(o.name));
      if (!r) continue;
      batch.push_back(Listed{.o = std::move(o), .minTXID = r->MinTXID, .maxTXID = r->MaxTXID, .headErr = Error()});
    }
    if (head) readMetadata(batch);
    for (Listed& l : batch) {
      if (l.headErr && base::IsNotExist(l.headErr)) continue;  // deleted since the listing
      if (l.headErr) {
        if (!err) err = l.headErr;
        break;
      }
      ready.push_back(std::make_shared<pgf::FileInfo>(pgf::FileInfo{
          .Level = level, .MinTXID = l.minTXID, .MaxTXID = l.maxTXID, .Size = l.o.size, .CreatedAt = createdAt(l.o)}));
    }
    if (err) done = true;
  }

  void readMetadata(std::vector<Listed>& batch) {
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t k; (k = next.fetch_add(1)) < batch.size();) {
        Listed& l = batch[k];
        if (l.o.metadata) continue;
        auto h = store->Head(ctx, l.o.name);
        if (h) {
          l.o.metadata = std::move(h->metadata);
        } else {
          l.headErr = h.error();
        }
      }
    };
    std::vector<std::thread> workers;
    for (size_t w = 1; w < std::min(kHeadsAtOnce, batch.size()); ++w) workers.emplace_back(work);
    work();
    for (std::thread& t : workers) t.join();
  }

  Context ctx;
  std::shared_ptr<Store> store;
  std::unique_ptr<ObjectLister> it;
  int level;
  bool head;
  std::deque<pgf::FileInfoPtr> ready;
  bool done = false;
  pgf::FileInfoPtr info;
  Error err;
};

}  // namespace

ReplicaClient::ReplicaClient(std::string type, std::string service)
    : type_(std::move(type)), service_(std::move(service)), logger_(base::DefaultLogger().WithGroup(type_)) {}

void ReplicaClient::SetLogger(const base::Logger& l) {
  base::MutexLock lk(mu_);
  logger_ = l.WithGroup(type_);
}

base::Logger ReplicaClient::log() const {
  base::MutexLock lk(mu_);
  return logger_;
}

void ReplicaClient::countOperation(const char* op, int64_t bytes) const {
  internal::CountReplicaOperation(type_.c_str(), op, bytes);
}

std::string ReplicaClient::URL() const {
  std::string prefix = CleanReplicaURLPath(Path);
  return type_ + "://" + Bucket + (prefix.empty() ? "" : "/" + prefix);
}

Error ReplicaClient::Init(const Context& ctx) {
  base::MutexLock lk(mu_);
  if (store_) return Error();
  auto s = openStore(ctx, logger_);
  if (!s) return s.error();
  store_ = std::move(*s);
  return Error();
}

Result<std::shared_ptr<Store>> ReplicaClient::store(const Context& ctx) {
  if (Error err = Init(ctx)) return err;
  base::MutexLock lk(mu_);
  return store_;
}

Result<std::unique_ptr<pgf::FileIterator>> ReplicaClient::PGFFiles(const Context& ctx, int level, TXID seek,
                                                                   bool useMetadata) {
  auto s = store(ctx);
  if (!s) return s.error();
  ListRequest q;
  q.prefix = PGFLevelDir(Path, level) + "/";
  // File names start with the zero-padded MinTXID, so the listing can begin
  // at the first file at or after `seek` and never fetch the ones before.
  if (seek != 0) q.startAt = q.prefix + pgf::TXIDString(seek);
  const bool head = useMetadata && !(*s)->ListsMetadata();
  // A long level is listed in pieces side by side.
  return std::unique_ptr<pgf::FileIterator>(std::make_unique<pgfFileIterator>(
      ctx, *s, std::make_unique<LevelListing>(ctx, *s, q.prefix, q.startAt, q.details), level, head));
}

Result<std::unique_ptr<base::ReadCloser>> ReplicaClient::OpenPGFFile(const Context& ctx, int level, TXID minTXID,
                                                                     TXID maxTXID, int64_t offset, int64_t size) {
  auto s = store(ctx);
  if (!s) return s.error();
  const std::string key = PGFFilePath(Path, level, minTXID, maxTXID);
  auto r = (*s)->OpenRange(ctx, key, offset, size > 0 ? size : -1);
  if (!r) {
    // Callers test for a missing file the same way for every client.
    if (base::IsNotExist(r.error())) return base::ErrNotExist;
    return r.error();
  }
  countOperation("GET", (*r)->Size());
  return std::unique_ptr<base::ReadCloser>(std::move(*r));
}

Result<pgf::FileInfoPtr> ReplicaClient::WritePGFFile(const Context& ctx, int level, TXID minTXID, TXID maxTXID,
                                                     base::Reader& rd) {
  auto s = store(ctx);
  if (!s) return s.error();
  const std::string key = PGFFilePath(Path, level, minTXID, maxTXID);
  auto staged = StagePGF(ctx, rd, level, minTXID, maxTXID, StageOptions{.keepName = false});
  if (!staged) return staged.error();
  ValidatedPGF& v = **staged;  // closed, and so gone, when `staged` goes, on every way out

  const int64_t timestamp = v.Header.Timestamp;
  auto st = v.Stat();
  if (!st) return st.error();

  // The upload runs under a context of its own, ended on every way out, so
  // an upload that did not complete is abandoned.
  auto [uploadCtx, cancelUpload] = base::WithCancel(ctx);
  base::ScopeGuard endUpload([cancel = cancelUpload] { cancel(); });
  if (Error err = (*s)->Create(uploadCtx, key, {{MetadataKeyTimestamp, FormatRFC3339Millis(timestamp)}}, v, st->size)) {
    return err;
  }
  countOperation("PUT", st->size);
  return pgf::FileInfoPtr(
      std::make_shared<pgf::FileInfo>(pgf::FileInfo{.Level = level,
                                                    .MinTXID = minTXID,
                                                    .MaxTXID = maxTXID,
                                                    .Size = st->size,
                                                    .CreatedAt = base::SysTimeFromUnixMillis(timestamp)}));
}

Result<std::chrono::system_clock::time_point> ReplicaClient::PGFFileCreatedAt(const Context& ctx,
                                                                              const pgf::FileInfo& info) {
  auto s = store(ctx);
  if (!s) return s.error();
  if ((*s)->ListsMetadata()) return info.CreatedAt;
  auto h = (*s)->Head(ctx, PGFFilePath(Path, info.Level, info.MinTXID, info.MaxTXID));
  if (!h) return h.error();
  return createdAt(*h);
}

Error ReplicaClient::DeletePGFFiles(const Context& ctx, const pgf::FileInfoSlice& a) {
  auto s = store(ctx);
  if (!s) return s.error();
  const base::Logger logger = log();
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
    Error err = (*s)->Delete(ctx, key);
    if (err && !base::IsNotExist(err)) return base::Errorf("%s: cannot delete pgf file %q: %w", type_, key, err);
    countOperation("DELETE");
  }
  return Error();
}

Error ReplicaClient::DeleteAll(const Context& ctx) {
  auto s = store(ctx);
  if (!s) return s.error();
  countOperation("LIST");
  // A replica at the bucket root shares the bucket with whatever else is in
  // it; it owns only its "pgf/" tree, so that is all that goes. Deleting
  // "everything under the root" there would empty the whole bucket.
  const std::string root = base::PathClean(Path);
  ListRequest q;
  q.prefix = root == "." || root == "/" ? base::PathJoin(root, "pgf") + "/" : root + "/";
  q.details = false;
  auto it = (*s)->List(ctx, q);
  for (;;) {
    ObjectInfo o;
    Error err = it->Next(o);
    if (err == ErrListDone) return Error();
    if (err) return base::Errorf("failed to list objects in %s bucket %s (path: %s): %w", service_, Bucket, Path, err);
    Error del = (*s)->Delete(ctx, o.name);
    if (del && base::IsNotExist(del)) continue;
    if (del) return base::Errorf("%s: cannot delete object %q: %w", type_, o.name, del);
    countOperation("DELETE");
  }
}

Result<TXID> ReplicaClient::MaxPGFTXID(const Context& ctx, TXID minL0TXID) {
  auto s = store(ctx);
  if (!s) return s.error();
  const std::string root = base::PathJoin(Path, "pgf") + "/";
  ListRequest q;
  q.prefix = root;
  // Level 0 sorts first: its files below minL0TXID are skipped by the
  // service, not fetched.
  q.startAt = root + "0/" + pgf::TXIDString(minL0TXID);
  q.details = false;
  auto it = (*s)->List(ctx, std::move(q));
  TXID result = 0;
  for (;;) {
    if (Error err = ctx.Err()) return err;
    ObjectInfo o;
    Error err = it->Next(o);
    if (err == ErrListDone) return result;
    if (err) return base::Errorf("inventory replica position: %w", err);
    std::string_view rest = o.name;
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

}  // namespace tarnwell::objstore
