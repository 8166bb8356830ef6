// The recovery engine: rebuilds a database as it stood after one transaction
// from the PGF files of a replica, proves it with SQLite's own checks and
// publishes it with a hard link, never replacing anything.
//
// RecoverReplica lists every level, stages and validates every file that
// ends at or below the target, picks a gap-free chain from TXID 1 to the
// target, applies it to a temporary file next to the output, zero-fills only
// pages the free list proves unused, checks, hashes and links the result.
// The report is returned on every path, filled as far as the run got.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "pgf/pgf.h"
#include "tarnwell/page_set.h"
#include "tarnwell/replica_client.h"

namespace tarnwell {

extern const base::Error ErrTxNotAvailable;  // "transaction not available"

// One replica file as the report shows it.
struct RecoveryObject {
  int Level = 0;
  std::string MinTXID;
  std::string MaxTXID;
  int64_t Size = 0;
  std::string SHA256;  // accepted files only
  std::string Error;   // rejected files only

  void WriteJSON(base::JsonWriter& w) const;
};

struct RecoveryReport {
  int Version = 1;
  std::string Status = "failed";  // "failed", "validated" or "restored"
  std::string RequestedTXID;
  std::string RecoveredTXID;
  std::vector<RecoveryObject> Sources;
  std::vector<RecoveryObject> Rejected;
  std::vector<uint32_t> ZeroFilledPages;
  std::string Integrity;
  std::string ForeignKeys;
  std::string OutputPath;
  std::string OutputSHA256;

  // Writes the members, in order, into an object the caller has opened.
  void WriteJSONMembers(base::JsonWriter& w) const;
};

struct RecoveryOptions {
  std::string OutputPath;  // may be empty only for a dry run
  pgf::TXID TXID = 0;      // 0: the latest in the replica
  bool DryRun = false;
};

struct RecoveryResult {
  RecoveryReport report;
  base::Error err;
};

RecoveryResult RecoverReplica(const base::Context& ctx, ReplicaClient& client, const RecoveryOptions& opt);

// --- the stages, exposed for tests ------------------------------------------

base::Result<RecoveryOptions> prepareRecoveryOptions(RecoveryOptions opt);

struct recoveryCandidate {
  pgf::FileInfo info;
  RecoveryObject object;
  std::string path;  // the validated copy
};

// Sorts candidates into walk order: higher MaxTXID, then lower MinTXID, then
// higher level first (stable for full ties).
void sortRecoveryCandidates(std::vector<recoveryCandidate>& candidates);

// The chain from TXID 1 to target over candidates in walk order: at every
// step the first candidate (in that order) that continues the chain. Returns
// the positions of the chosen candidates and how far the chain reached.
// O(n log n).
struct RecoveryChain {
  std::vector<size_t> picks;
  pgf::TXID reached = 0;
};
RecoveryChain selectRecoveryChain(const std::vector<recoveryCandidate>& candidates, pgf::TXID target);

RecoveryResult reconstructRecovery(const base::Context& ctx, const std::vector<recoveryCandidate>& selected,
                                   pgf::TXID target, const RecoveryOptions& opt, RecoveryReport report);

struct AppliedHeader {
  pgf::Header header;
  base::Error err;
};
// Applies one validated PGF file to the database file `dst`.
AppliedHeader applyRecoveryPGF(const base::Context& ctx, base::File& dst, base::Reader& src, uint32_t pageSize,
                               PageSet& present);

// Writes a zero page at each listed page.
class PageWriterAt {
 public:
  virtual ~PageWriterAt() = default;
  virtual base::IOResult WriteAt(base::ConstBytes p, int64_t off) = 0;
};
base::Error zeroRecoveryPages(const base::Context& ctx, PageWriterAt& dst, uint32_t pageSize,
                              const std::vector<uint32_t>& pages);

// SQLite's integrity and foreign-key checks on a read-only, immutable open.
base::Error validateRecoveredSQLite(const base::Context& ctx, const std::string& path);
// The URI that opens `absPath` read-only and immutable.
std::string recoverySQLiteURI(const std::string& absPath);

using SyncDirFunc = std::function<base::Error(const std::string&)>;
struct PublishResult {
  bool linked = false;
  base::Error err;
};
PublishResult publishRecoveryFile(const base::Context& ctx, const std::string& source, const std::string& output,
                                  const SyncDirFunc& syncDirectory);

// Flushes a directory's entries to stable storage.
base::Error syncDir(const std::string& path);

}  // namespace tarnwell
