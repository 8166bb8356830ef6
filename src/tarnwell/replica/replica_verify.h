// Checks a whole replica without rebuilding a database: every file gets the
// recovery engine's full validation (CheckPGF: staging's checks, on the
// stream as it is read, since no copy is wanted), several at once, so that a
// bucket is read at the speed of the link and a local replica on every
// core; and every level that holds files is checked to be one contiguous run
// of TXIDs. The answer names each damaged file with its reason, each inconsistent level,
// and the TXIDs that the files that passed can still recover.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "pgf/pgf.h"
#include "tarnwell/replica/replica_client.h"
#include "tarnwell/replica/replica_summary.h"

namespace tarnwell {

// How far a verification has got: files checked out of those selected, and
// bytes read of their listed sizes.
struct VerifyProgress {
  int64_t files = 0;
  int64_t totalFiles = 0;
  int64_t bytes = 0;
  int64_t totalBytes = 0;
};

struct VerifyOptions {
  // Only files ending at or below this TXID are checked; 0 = every file.
  TXID MaxTXID = 0;
  // Files checked at once; 0 or less picks a default.
  int Parallelism = 0;
  // Called as bytes are read and after each file (from the verifying
  // threads, one call at a time).
  std::function<void(const VerifyProgress&)> Progress;
};

struct DamagedFile {
  pgf::FileInfoPtr File;
  std::string Reason;
};

// A level whose files do not follow each other without a gap or an overlap.
// Also two histories mixed in a level: a file of one history after a file
// of another that does not start it.
struct LevelError {
  int Level = 0;
  std::string Reason;
};

struct VerifyReport {
  int64_t FilesListed = 0;  // over every level, whether selected or not
  int64_t FilesChecked = 0;
  int64_t BytesChecked = 0;
  TXID NewestTXID = 0;                  // the newest TXID of the files checked
  uint64_t NewestHistory = 0;           // the history its file names (0: none)
  std::vector<DamagedFile> Damaged;     // by level, then TXIDs
  std::vector<LevelError> LevelErrors;  // ascending levels
  // The files that passed, with what they can recover; its Gaps run up to
  // NewestTXID.
  ReplicaSummary Passed;

  bool OK() const { return Damaged.empty() && LevelErrors.empty(); }
};

// Files checked at once when VerifyOptions::Parallelism does not say.
int DefaultVerifyParallelism();

// Lists levels 0 to 9, checks the consistency of levels 0 to 8 and checks
// every selected file. The snapshot level is not checked for consistency:
// every snapshot starts at TXID 1, so two of them always overlap. A failure
// of the replica's listing, of opening or closing a listed file, or
// cancellation ends the run with that error; a file that fails its checks
// and a level that is not contiguous are reported, not errors. Nothing is
// written, not even to the temporary directory.
Result<VerifyReport> VerifyReplica(const Context& ctx, ReplicaClient& client, const VerifyOptions& opt);

}  // namespace tarnwell
