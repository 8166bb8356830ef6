// Checks a whole replica without rebuilding a database: every file is staged
// with the recovery engine's full validation (several at once, so a bucket is
// read at the speed of the link), and the answer names each damaged file with
// its reason and the TXIDs that the files that passed can still recover.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "pgf/pgf.h"
#include "tarnwell/replica_client.h"
#include "tarnwell/replica_summary.h"

namespace tarnwell {

struct VerifyOptions {
  // Only files ending at or below this TXID; 0 = every file.
  TXID MaxTXID = 0;
  // Files staged at once; 0 or less picks a default.
  int Parallelism = 0;
  // Called after each file with the files and bytes done so far (from the
  // verifying threads, one call at a time).
  std::function<void(int64_t files, int64_t bytes)> Progress;
};

struct DamagedFile {
  pgf::FileInfoPtr File;
  std::string Reason;
};

struct VerifyReport {
  int64_t FilesChecked = 0;
  int64_t BytesChecked = 0;
  std::vector<DamagedFile> Damaged;     // by level, then TXIDs
  std::vector<std::string> LevelErrors;  // levels whose files do not fit together
  ReplicaSummary Passed;                 // the files that passed, with what they can recover

  bool OK() const { return Damaged.empty() && LevelErrors.empty(); }
};

// Lists levels 0 to 9 and stages every selected file. A failure of the
// replica's listing, of the local side (the temporary directory) or
// cancellation ends the run with that error; a file that fails its checks is
// reported, not an error.
Result<VerifyReport> VerifyReplica(const Context& ctx, ReplicaClient& client, const VerifyOptions& opt);

}  // namespace tarnwell
