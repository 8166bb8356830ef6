// Staging of a recovery's candidates: every listed file that ends at or
// below the target is copied and fully validated (StagePGF). A file that
// fails validation is reported as rejected and the run goes on; a file that
// passes becomes a candidate whose validated copy the run owns by name.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pgf/pgf.h"
#include "tarnwell/recovery_report.h"
#include "tarnwell/replica_client.h"

namespace tarnwell {

struct recoveryCandidate {
  pgf::FileInfo info;
  RecoveryObject object;
  std::string path;  // the validated copy
};

// Stages each of `files` that ends at or below `target`, in order: accepted
// files are appended to `candidates` (the caller removes their copies),
// rejected ones to report.Rejected. A failure that is not the file's own
// (opening it, closing its stream, creating, writing or reading back the
// local copy, cancellation) ends the staging with that error.
base::Error stageRecoveryCandidates(const base::Context& ctx, ReplicaClient& client,
                                    const std::vector<pgf::FileInfo>& files, pgf::TXID target, RecoveryReport& report,
                                    std::vector<recoveryCandidate>& candidates);

}  // namespace tarnwell
