#include "file/replica_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/scope_guard.h"
#include "base/sys_time.h"
#include "file/legacy_names.h"
#include "internal/file_lock.h"
#include "internal/limited_read_closer.h"
#include "internal/lz4_reader.h"
#include "internal/mkdir_all.h"
#include "internal/operation_metrics.h"
#include "tarnwell/recovery/validated_pgf.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell::file {

namespace {

void countOperation(const char* op, int64_t bytes = 0) {
  internal::CountReplicaOperation(ReplicaClientType, op, bytes);
}

// Hands a stream on and keeps its failure (not its end) for Err.
class failureKeeper final : public base::Reader {
 public:
  explicit failureKeeper(base::Reader& r) : r_(r) {}
  base::IOResult Read(base::Bytes p) override {
    base::IOResult res = r_.Read(p);
    if (res.err && !base::Is(res.err, base::ErrEOF) && !err_) err_ = res.err;
    return res;
  }
  const Error& Err() const { return err_; }

 private:
  base::Reader& r_;
  Error err_;
};

// Temporary names of files being written.
constexpr const char* kTempSuffix = ".tmp";

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// The layout paths are slash-separated; the file system wants its own separator.
std::string toPlatformPath(std::string p) {
  if constexpr (kSeparator != '/') std::replace(p.begin(), p.end(), '/', kSeparator);
  return p;
}

std::string joinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != kSeparator && out.back() != '/') out += kSeparator;
  out += b;
  return out;
}

// A file iterator that owns the list it hands out.
class OwnedFileIterator final : public pgf::FileIterator {
 public:
  explicit OwnedFileIterator(pgf::FileInfoSlice a) : a_(std::move(a)), it_(a_) {}
  Error Close() override { return it_.Close(); }
  Error Err() override { return it_.Err(); }
  pgf::FileInfoPtr Item() override { return it_.Item(); }
  bool Next() override { return it_.Next(); }

 private:
  pgf::FileInfoSlice a_;
  pgf::FileInfoSliceIterator it_;  // refers to a_
};

// A stream that fails every read with the error it was made with.
class FailedReadCloser final : public base::ReadCloser {
 public:
  explicit FailedReadCloser(Error err) : err_(std::move(err)) {}
  base::IOResult Read(base::Bytes) override { return {0, err_}; }
  Error Close() override { return Error(); }

 private:
  Error err_;
};

// Entries of a legacy directory; a missing directory has none.
Result<std::vector<base::DirEntry>> readLegacyDir(const std::string& dir) {
  auto entries = base::ReadDir(dir);
  if (!entries && base::IsNotExist(entries.error())) return std::vector<base::DirEntry>{};
  return entries;
}

Result<std::unique_ptr<base::ReadCloser>> openLZ4(const std::string& path) {
  auto f = base::File::OpenRegular(path);
  if (!f) return f.error();
  return std::unique_ptr<base::ReadCloser>(
      std::make_unique<internal::LZ4ReadCloser>(std::make_unique<base::File>(std::move(*f))));
}

// Gives a new file the permission bits of the replicated database's file.
Error chmodLike(base::File& f, const base::FileStat& like) { return base::Chmod(f, like.mode & 0777); }

}  // namespace

ReplicaClient::ReplicaClient(std::string path)
    : path_(std::move(path)), logger_(base::DefaultLogger().WithGroup(ReplicaClientType)) {}

void ReplicaClient::SetLogger(const base::Logger& logger) { logger_ = logger.WithGroup(ReplicaClientType); }

std::string ReplicaClient::PGFLevelDir(int level) const { return toPlatformPath(tarnwell::PGFLevelDir(path_, level)); }

std::string ReplicaClient::PGFFilePath(int level, TXID minTXID, TXID maxTXID) const {
  return toPlatformPath(tarnwell::PGFFilePath(path_, level, minTXID, maxTXID));
}

// The modification time is the only timestamp this client has, and
// WritePGFFile sets it to the header's, so useMetadata changes nothing.
Result<std::unique_ptr<pgf::FileIterator>> ReplicaClient::PGFFiles(const Context&, int level, TXID seek, bool) {
  const std::string dir = PGFLevelDir(level);
  countOperation("LIST");
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (base::IsNotExist(entries.error())) {
      return std::unique_ptr<pgf::FileIterator>(std::make_unique<OwnedFileIterator>(pgf::FileInfoSlice{}));
    }
    return entries.error();
  }
  pgf::FileInfoSlice infos;
  for (const base::DirEntry& e : *entries) {
    auto r = pgf::ParseFilename(e.name);
    if (!r || r->MinTXID < seek) continue;
    // A link is read through (every reader opens its target), so it lists
    // as its target; one that cannot be followed (leading nowhere, round a
    // loop, through a directory it may not search) lists as itself and
    // fails when opened, as a reader would report it, instead of failing
    // every listing of its level.
    const std::string path = joinPath(dir, e.name);
    auto st = base::Stat(path);
    if (!st) st = base::Lstat(path);
    if (!st) {
      if (base::IsNotExist(st.error())) continue;  // removed since the listing
      return st.error();
    }
    infos.push_back(std::make_shared<pgf::FileInfo>(pgf::FileInfo{
        .Level = level, .MinTXID = r->MinTXID, .MaxTXID = r->MaxTXID, .Size = st->size, .CreatedAt = st->mtime}));
  }
  return std::unique_ptr<pgf::FileIterator>(std::make_unique<OwnedFileIterator>(std::move(infos)));
}

// Anything can sit under a listed name. A FIFO or a device opens as a stream
// that fails at once with the reason, so that whoever reads it rejects that
// one file as it would a damaged one; a regular file is read only as far as
// it reached when opened, so a file that grows meanwhile cannot make a copy
// longer than it was.
Result<std::unique_ptr<base::ReadCloser>> ReplicaClient::OpenPGFFile(const Context&, int level, TXID minTXID,
                                                                     TXID maxTXID, int64_t offset, int64_t size) {
  const std::string path = PGFFilePath(level, minTXID, maxTXID);
  auto f = base::File::OpenRegular(path);
  if (!f) {
    Error err = NewPGFError("open", path, level, minTXID, maxTXID, f.error());
    if (base::Is(f.error(), base::ErrNotRegular)) {
      return std::unique_ptr<base::ReadCloser>(std::make_unique<FailedReadCloser>(std::move(err)));
    }
    return err;
  }
  auto st = f->Stat();
  if (!st) return st.error();
  auto file = std::make_unique<base::File>(std::move(*f));
  if (offset > 0) {
    auto pos = file->Seek(offset, SEEK_SET);
    if (!pos) return pos.error();  // the handle closes with `file`
  }
  int64_t limit = std::max<int64_t>(st->size - std::max<int64_t>(offset, 0), 0);
  if (size > 0) limit = std::min(limit, size);
  countOperation("GET", limit);
  return std::unique_ptr<base::ReadCloser>(
      std::make_unique<internal::LimitedReadCloser>(internal::LimitReadCloser(std::move(file), limit)));
}

Result<pgf::FileInfoPtr> ReplicaClient::WritePGFFile(const Context& ctx, int level, TXID minTXID, TXID maxTXID,
                                                     base::Reader& rd) {
  std::optional<DBFileInfo> db;
  if (Replica) db = Replica();

  pgf::PeekResult peek = pgf::PeekHeader(rd);
  if (peek.err) return base::Errorf("extract timestamp from PGF header: %w", peek.err);
  const base::SysTime createdAt = base::SysTimeFromUnixMillis(peek.header.Timestamp);

  const std::string target = PGFFilePath(level, minTXID, maxTXID);
  const std::string dir = PGFLevelDir(level);
  if (Error err = internal::MkdirAll(dir, db ? std::optional(db->dir) : std::nullopt)) return err;

  // A writer killed mid-copy (replicate, or a compaction it runs) leaves its
  // temporary file, as large as what it wrote; each one is held under an
  // advisory lock while it has its name, so the ones nobody holds can go.
  // A level directory may hold many thousands of files: it is looked
  // through at the first write and then once a period, not at every upload.
  bool sweep = false;
  {
    base::MutexLock lk(sweptMu_);
    const auto now = std::chrono::steady_clock::now();
    auto [at, first] = sweptAt_.try_emplace(level, now);
    if (first || now - at->second >= AbandonedTempAfter) {
      at->second = now;
      sweep = true;
    }
  }
  if (sweep) internal::RemoveAbandonedTemps(dir, "", kTempSuffix, AbandonedTempAfter);
  auto tmp = base::CreateTemp(dir, pgf::FormatFilename(minTXID, maxTXID) + ".*" + kTempSuffix);
  if (!tmp) return tmp.error();
  base::File& f = *tmp;
  // The lock has a handle of its own, open until the name is gone: `f` is
  // closed before the file is linked into place.
  base::File held;
  base::ScopeGuard dropTemp([&f, path = f.name()] {
    (void)base::Remove(path);
    if (f.is_open()) (void)f.Close();
  });
  if (auto h = base::File::OpenRead(f.name()); !h) {
    return h.error();
  } else {
    held = std::move(*h);
  }
  if (Error err = internal::TryLockAdvisory(held)) return err;

  if (db) {
    if (Error err = chmodLike(f, db->file)) return err;
  }
  // Staging copies the upload into the temporary file itself and checks it
  // as it arrives: a large upload is checked while its producer (a
  // compaction's merge, say) is still making it, and written once.
  failureKeeper upload(*peek.reader);
  if (Error err = StagePGFInto(ctx, upload, f, level, minTXID, maxTXID)) {
    // The upload's own failure comes first, as it did when the upload was
    // copied before it was checked.
    if (upload.Err()) return upload.Err();
    return base::Errorf("validate file replica upload: %w", err);
  }

  if (Error err = base::Chtimes(f.name(), createdAt, createdAt)) return err;
  if (Error err = f.Sync()) return err;
  auto st = f.Stat();
  if (!st) return st.error();
  auto info = std::make_shared<pgf::FileInfo>(
      pgf::FileInfo{.Level = level, .MinTXID = minTXID, .MaxTXID = maxTXID, .Size = st->size, .CreatedAt = createdAt});
  if (Error err = f.Close()) return err;

  // A hard link fails when the target exists, so a stored file is never
  // replaced, not even by a writer racing us.
  if (Error err = base::Link(f.name(), target)) return err;
  if (Error err = base::SyncDir(dir)) return err;
  countOperation("PUT", info->Size);
  return pgf::FileInfoPtr(std::move(info));  // the guard drops the temporary name
}

Error ReplicaClient::DeletePGFFiles(const Context& ctx, const pgf::FileInfoSlice& a) {
  for (const pgf::FileInfoPtr& info : a) {
    if (Error err = ctx.Err()) return err;
    const std::string path = PGFFilePath(info->Level, info->MinTXID, info->MaxTXID);
    logger_.Debug("deleting pgf file", {{"level", info->Level},
                                        {"minTXID", pgf::TXIDString(info->MinTXID)},
                                        {"maxTXID", pgf::TXIDString(info->MaxTXID)},
                                        {"path", path}});
    if (Error err = base::Remove(path); err && !base::IsNotExist(err)) return err;
    countOperation("DELETE");
  }
  return Error();
}

std::unique_ptr<tarnwell::internal::DirWatch> ReplicaClient::WatchLevel(int level) {
  return tarnwell::internal::DirWatch::Open(PGFLevelDir(level), ".pgf");
}

Error ReplicaClient::DeleteAll(const Context&) {
  Error err = base::RemoveAll(path_);
  if (err && !base::IsNotExist(err)) return err;
  return Error();
}

// --- older layout -------------------------------------------------------------

Result<std::vector<std::string>> ReplicaClient::GenerationsV3(const Context&) {
  auto entries = readLegacyDir(joinPath(path_, "generations"));
  if (!entries) return entries.error();
  std::vector<std::string> out;
  for (const base::DirEntry& e : *entries) {
    if (e.is_dir && isGenerationName(e.name)) out.push_back(e.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<SnapshotInfoV3>> ReplicaClient::SnapshotsV3(const Context&, const std::string& generation) {
  const std::string dir = joinPath(joinPath(joinPath(path_, "generations"), generation), "snapshots");
  auto entries = readLegacyDir(dir);
  if (!entries) return entries.error();
  std::vector<SnapshotInfoV3> out;
  for (const base::DirEntry& e : *entries) {
    int64_t index = 0;
    if (e.is_dir || !parseSnapshotName(e.name, index)) continue;
    auto st = base::Lstat(joinPath(dir, e.name));
    if (!st) return st.error();
    out.push_back({generation, index, st->size, st->mtime});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Index < b.Index; });
  return out;
}

Result<std::vector<WALSegmentInfoV3>> ReplicaClient::WALSegmentsV3(const Context&, const std::string& generation) {
  const std::string dir = joinPath(joinPath(joinPath(path_, "generations"), generation), "wal");
  auto entries = readLegacyDir(dir);
  if (!entries) return entries.error();
  std::vector<WALSegmentInfoV3> out;
  for (const base::DirEntry& e : *entries) {
    int64_t index = 0, offset = 0;
    if (e.is_dir || !parseWALSegmentName(e.name, index, offset)) continue;
    auto st = base::Lstat(joinPath(dir, e.name));
    if (!st) return st.error();
    out.push_back({generation, index, offset, st->size, st->mtime});
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.Index != b.Index ? a.Index < b.Index : a.Offset < b.Offset; });
  return out;
}

Result<std::unique_ptr<base::ReadCloser>> ReplicaClient::OpenSnapshotV3(const Context&, const std::string& generation,
                                                                        int64_t index) {
  const std::string dir = joinPath(joinPath(joinPath(path_, "generations"), generation), "snapshots");
  return openLZ4(joinPath(dir, base::Format("%08x.snapshot.lz4", index)));
}

Result<std::unique_ptr<base::ReadCloser>> ReplicaClient::OpenWALSegmentV3(const Context&, const std::string& generation,
                                                                          int64_t index, int64_t offset) {
  const std::string dir = joinPath(joinPath(joinPath(path_, "generations"), generation), "wal");
  return openLZ4(joinPath(dir, base::Format("%08x_%08x.wal.lz4", index, offset)));
}

// --- construction and registration ---------------------------------------------

std::shared_ptr<ReplicaClient> NewReplicaClient(std::string path) {
  return std::make_shared<ReplicaClient>(std::move(path));
}

Result<std::shared_ptr<tarnwell::ReplicaClient>> NewReplicaClientFromURL(const std::string&, const std::string&,
                                                                         const std::string& urlPath,
                                                                         const std::optional<URLValues>&,
                                                                         const std::optional<URLUserinfo>&) {
  if (urlPath.empty()) return Error::New("file replica path required");
  return std::shared_ptr<tarnwell::ReplicaClient>(NewReplicaClient(urlPath));
}

void RegisterFileReplicaClient() { RegisterReplicaClientFactory(ReplicaClientType, NewReplicaClientFromURL); }

namespace {

// Registers the scheme at start-up. It lives in the unit that defines
// NewReplicaClient, so any program that builds a file client links it in.
const bool kRegistered = (RegisterFileReplicaClient(), true);

}  // namespace

}  // namespace tarnwell::file
