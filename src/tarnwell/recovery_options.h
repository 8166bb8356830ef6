// The options of one recovery and the check they pass before any replica is
// read: an output path is required unless the run is dry, and it must not
// exist in any form, so that nothing is ever overwritten.
#pragma once

#include <string>

#include "base/error.h"
#include "pgf/pgf.h"

namespace tarnwell {

struct RecoveryOptions {
  std::string OutputPath;  // may be empty only for a dry run
  pgf::TXID TXID = 0;      // 0: the latest in the replica
  bool DryRun = false;
};

// The options with OutputPath made absolute, or why they cannot be used.
base::Result<RecoveryOptions> prepareRecoveryOptions(RecoveryOptions opt);

// Fails when "<output>-wal" or "<output>-journal" exists in any form: the
// first SQLite open of a new database under that name would apply the old
// journal to it and corrupt it. The file is never removed here: it may hold
// the only copy of the lost database's recent changes.
base::Error checkNoStaleJournal(const std::string& output);

}  // namespace tarnwell
