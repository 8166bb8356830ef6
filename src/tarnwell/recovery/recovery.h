// The recovery engine: rebuilds a database as it stood after one transaction
// from the PGF files of a replica, proves it with SQLite's own checks and
// publishes it with a hard link, never replacing anything.
//
// RecoverReplica runs the stages in order, each in a unit of its own:
// option check (recovery_options), inventory (recovery_inventory), staging
// of every file that ends at or below the target (recovery_staging), chain
// selection (recovery_chain), reconstruction next to the output
// (recovery_rebuild), SQLite's checks (recovery_sqlite_check), hashing and
// publication (recovery_publish). The report is returned on every path,
// filled as far as the run got.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pgf/pgf.h"
#include "tarnwell/recovery/recovery_chain.h"
#include "tarnwell/recovery/recovery_options.h"
#include "tarnwell/recovery/recovery_publish.h"
#include "tarnwell/recovery/recovery_rebuild.h"
#include "tarnwell/recovery/recovery_report.h"
#include "tarnwell/recovery/recovery_sqlite_check.h"
#include "tarnwell/recovery/recovery_staging.h"
#include "tarnwell/replica/replica_client.h"

namespace tarnwell {

extern const base::Error ErrTxNotAvailable;  // "transaction not available"

struct RecoveryResult {
  RecoveryReport report;
  base::Error err;
};

RecoveryResult RecoverReplica(const base::Context& ctx, ReplicaClient& client, const RecoveryOptions& opt);

// Rebuilds the chain into a temporary file next to the output, checks,
// hashes and (unless dry) publishes it; the temporary name is gone when it
// returns. The report comes back filled as far as it got.
RecoveryResult reconstructRecovery(const base::Context& ctx, const std::vector<recoveryCandidate>& selected,
                                   pgf::TXID target, const RecoveryOptions& opt, RecoveryReport report);

}  // namespace tarnwell
