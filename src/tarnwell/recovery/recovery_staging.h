// Staging of a recovery's candidates: every listed file that ends at or
// below the target is copied and fully validated (StagePGF). A file that
// fails validation is reported as rejected and the run goes on; a file that
// passes becomes a candidate whose validated copy the run owns.
//
// A copy is staged without a name and kept open, so a run killed by any
// means (SIGKILL, the OOM killer) leaves nothing in the temporary directory.
// Open copies cost descriptors, and a replica can hold thousands of files:
// past a budget derived from the descriptor limit, further copies are kept
// by name with their handles closed, as a bounded fallback that still lets
// a large uncompacted replica recover.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pgf/pgf.h"
#include "tarnwell/recovery/recovery_options.h"
#include "tarnwell/recovery/recovery_report.h"
#include "tarnwell/recovery/validated_pgf.h"
#include "tarnwell/replica/replica_client.h"

namespace tarnwell {

struct recoveryCandidate {
  pgf::FileInfo info;
  RecoveryObject object;
  // The validated copy: either open and unnamed (copy set), or kept by name
  // with no handle (path set) once the run's open copies reached the budget.
  // Copies of a candidate share the one handle.
  std::shared_ptr<ValidatedPGF> copy;
  std::string path;
};

// Releases a candidate's copy: closes the handle of an open one, removes a
// named one.
void releaseRecoveryCandidate(recoveryCandidate& c);

// How many staged copies a run keeps open: most of the soft descriptor
// limit, leaving a reserve for everything else the process opens.
size_t recoveryOpenCopyBudget();

// Stages each of `files` that ends at or below `target`, in order: accepted
// files are appended to `candidates` (the caller releases their copies),
// the first `openBudget` of them held open and unnamed, any later ones by name;
// rejected ones to report.Rejected. A failure that is not the file's own
// (opening it, closing its stream, creating, writing or reading back the
// local copy, cancellation) ends the staging with that error. `progress`,
// when set, hears of the files staged and the bytes read.
base::Error stageRecoveryCandidates(const base::Context& ctx, ReplicaClient& client,
                                    const std::vector<pgf::FileInfo>& files, pgf::TXID target, RecoveryReport& report,
                                    std::vector<recoveryCandidate>& candidates,
                                    const RecoveryProgressFunc& progress = {},
                                    size_t openBudget = recoveryOpenCopyBudget());

}  // namespace tarnwell
