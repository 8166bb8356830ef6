// The interface every replica store implements, and the registry that turns
// a replica URL into a client.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/log.h"
#include "internal/dir_watch.h"
#include "pgf/pgf.h"
#include "tarnwell/replica/url.h"

namespace tarnwell {

using base::Context;
using base::Error;
using base::Result;
using pgf::TXID;

// Wrapped by a client's error when the store refuses a write in a way no
// retry can change (it cannot be written without risking a replaced file):
// callers that retry failed writes give up at once on it.
extern const Error ErrPermanentRefusal;

class ReplicaClient {
 public:
  virtual ~ReplicaClient() = default;

  // Removes everything under the replica's root; a missing root is success.
  virtual Error DeleteAll(const Context& ctx) = 0;
  // Removes the named files in order; already-gone files count as removed.
  virtual Error DeletePGFFiles(const Context& ctx, const pgf::FileInfoSlice& a) = 0;
  // Makes the client ready; idempotent.
  virtual Error Init(const Context& ctx) = 0;
  // Files of one level with MinTXID >= seek, ascending by MinTXID, MaxTXID.
  virtual Result<std::unique_ptr<pgf::FileIterator>> PGFFiles(const Context& ctx, int level, TXID seek,
                                                              bool useMetadata) = 0;
  // A stream over the file from `offset`, at most `size` bytes when size > 0.
  // A missing file is base::IsNotExist.
  virtual Result<std::unique_ptr<base::ReadCloser>> OpenPGFFile(const Context& ctx, int level, TXID minTXID,
                                                                TXID maxTXID, int64_t offset, int64_t size) = 0;
  virtual void SetLogger(const base::Logger& logger) = 0;
  virtual std::string Type() const = 0;
  // Validates the whole stream, then stores it without replacing anything.
  virtual Result<pgf::FileInfoPtr> WritePGFFile(const Context& ctx, int level, TXID minTXID, TXID maxTXID,
                                                base::Reader& rd) = 0;
  // The creation time of a file PGFFiles listed without metadata, as a
  // listing with metadata would give it (the header's timestamp); the listed
  // one (the default) where the listing already has it.
  virtual Result<std::chrono::system_clock::time_point> PGFFileCreatedAt(const Context& ctx,
                                                                         const pgf::FileInfo& info) {
    (void)ctx;
    return info.CreatedAt;
  }
  // A watch that tells when files may have been added to a level, opened
  // before the listing it is to follow; nullptr (the default) when the store
  // offers none, and its users poll.
  virtual std::unique_ptr<internal::DirWatch> WatchLevel(int level) {
    (void)level;
    return nullptr;
  }
};

using ReplicaClientFactory = std::function<Result<std::shared_ptr<ReplicaClient>>(
    const std::string& scheme, const std::string& host, const std::string& urlPath,
    const std::optional<URLValues>& query, const std::optional<URLUserinfo>& userinfo)>;

void RegisterReplicaClientFactory(const std::string& scheme, ReplicaClientFactory factory);
Result<std::shared_ptr<ReplicaClient>> NewReplicaClientFromURL(const std::string& rawURL);

struct ParsedReplicaURL {
  std::string scheme;
  std::string host;
  std::string urlPath;
  std::optional<URLValues> query;
  std::optional<URLUserinfo> userinfo;
};
Result<ParsedReplicaURL> ParseReplicaURLWithQuery(const std::string& s);
// The client the factory registered for parsed.scheme makes of the parts.
Result<std::shared_ptr<ReplicaClient>> NewReplicaClientFromParts(const ParsedReplicaURL& parsed);
std::string CleanReplicaURLPath(const std::string& p);

// The Amazon S3 access-point form, s3://arn:...:accesspoint/<name>[/<key>][?query]:
// parsed so that such URLs are recognised, though no client serves them here.
struct S3AccessPoint {
  std::string bucket;  // the ARN up to and including the access-point name
  std::string key;     // what follows the name and its "/", or empty
};
Result<ParsedReplicaURL> parseS3AccessPointURL(const std::string& s);
Result<S3AccessPoint> splitS3AccessPointARN(const std::string& s);

// Collects the files of one level that `filter` accepts; ErrStopIter from
// the filter ends the walk without error.
using FileFilter = std::function<std::pair<bool, Error>(const pgf::FileInfoPtr&)>;
Result<pgf::FileInfoSlice> FindPGFFiles(const Context& ctx, ReplicaClient& client, int level, bool useMetadata,
                                        const FileFilter& filter);
// The same, for callers that want the files accepted before a failure too:
// `out` receives them (it is left empty when listing or closing fails).
Error FindPGFFiles(const Context& ctx, ReplicaClient& client, int level, bool useMetadata, const FileFilter& filter,
                   pgf::FileInfoSlice& out);

// Calls list(level) for every level from 0 to 9 at once, each on a thread
// of its own, and returns once all have: a bucket's listings then cost one
// round trip between them rather than one each. `list` writes only its
// level's own results.
void ForEachLevelAtOnce(const std::function<void(int level)>& list);

}  // namespace tarnwell
