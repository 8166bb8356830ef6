// Choosing the chain: from the candidates that passed validation, a
// gap-free run of files from TXID 1 to the target, each step taking the file
// that reaches furthest (then the one that starts earliest, then the one at
// the highest level).
#pragma once

#include <cstddef>
#include <vector>

#include "base/error.h"
#include "pgf/pgf.h"
#include "tarnwell/recovery/recovery_report.h"
#include "tarnwell/recovery/recovery_staging.h"

namespace tarnwell {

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

// Sorts the candidates, walks the chain and lists every chosen file in the
// report's Sources (also those of a chain that stops short). Returns the
// chain in application order, or why it cannot reach the target. `listed`
// is every file of the replica (candidates are only those ending at or
// below the target): a target that no chain of them ends at, while their
// history goes on past it, is said to be that, with the TXIDs near it that
// can be restored, rather than an end of the validated history.
base::Result<std::vector<recoveryCandidate>> chooseRecoveryChain(std::vector<recoveryCandidate>& candidates,
                                                                 pgf::TXID target, RecoveryReport& report,
                                                                 const std::vector<pgf::FileInfo>& listed = {});

}  // namespace tarnwell
