// The options of one recovery and the check they pass before any replica is
// read: an output path is required unless the run is dry, and it must not
// exist in any form, so that nothing is ever overwritten.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "pgf/pgf.h"

namespace tarnwell {

// How far a recovery has got, for a progress display.
struct RecoveryProgress {
  enum class Stage {
    kStaging,   // files: staged of those to stage; bytes: read of their listed sizes
    kApplying,  // files: applied of the chain; pages: written so far
    kChecking,  // SQLite's checks and the hash of the rebuilt file
  };
  Stage stage = Stage::kStaging;
  int64_t files = 0;
  int64_t totalFiles = 0;
  int64_t bytes = 0;
  int64_t totalBytes = 0;
  int64_t pages = 0;
};
using RecoveryProgressFunc = std::function<void(const RecoveryProgress&)>;

struct RecoveryOptions {
  std::string OutputPath;  // may be empty only for a dry run
  pgf::TXID TXID = 0;      // 0: the latest in the replica
  bool DryRun = false;
  // Called on the recovering threads as the work advances, one call at a
  // time; optional. It must not block.
  RecoveryProgressFunc Progress = nullptr;
};

// The options with OutputPath made absolute, or why they cannot be used.
base::Result<RecoveryOptions> prepareRecoveryOptions(RecoveryOptions opt);

// Fails when "<output>-wal" or "<output>-journal" exists in any form: the
// first SQLite open of a new database under that name would apply the old
// journal to it and corrupt it. The file is never removed here: it may hold
// the only copy of the lost database's recent changes.
base::Error checkNoStaleJournal(const std::string& output);

}  // namespace tarnwell
