#include "tarnwell/recovery/recovery_chain.h"

#include <algorithm>
#include <functional>
#include <queue>

#include "base/format.h"
#include "tarnwell/replica/replica_summary.h"

namespace tarnwell {

using pgf::TXID;

void sortRecoveryCandidates(std::vector<recoveryCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const recoveryCandidate& a, const recoveryCandidate& b) {
    if (a.info.MaxTXID != b.info.MaxTXID) return a.info.MaxTXID > b.info.MaxTXID;
    if (a.info.MinTXID != b.info.MinTXID) return a.info.MinTXID < b.info.MinTXID;
    return a.info.Level > b.info.Level;
  });
}

// The walk takes, at every step, the first candidate in walk order that
// starts at or before current+1 and ends after current. Candidates become
// startable in MinTXID order as current grows, and never stop being so; among
// the startable ones the first in walk order has the highest MaxTXID, so if
// it does not end after current, none does. A heap over walk positions of
// the startable candidates therefore answers each step in O(log n).
RecoveryChain selectRecoveryChain(const std::vector<recoveryCandidate>& candidates, TXID target) {
  std::vector<size_t> byMin(candidates.size());
  for (size_t i = 0; i < byMin.size(); ++i) byMin[i] = i;
  std::sort(byMin.begin(), byMin.end(),
            [&](size_t a, size_t b) { return candidates[a].info.MinTXID < candidates[b].info.MinTXID; });
  std::priority_queue<size_t, std::vector<size_t>, std::greater<size_t>> startable;
  RecoveryChain chain;
  size_t next = 0;
  while (chain.reached < target) {
    while (next < byMin.size() && candidates[byMin[next]].info.MinTXID <= chain.reached + 1) {
      startable.push(byMin[next++]);
    }
    if (startable.empty() || candidates[startable.top()].info.MaxTXID <= chain.reached) break;
    size_t pick = startable.top();
    startable.pop();
    chain.picks.push_back(pick);
    chain.reached = candidates[pick].info.MaxTXID;
  }
  return chain;
}

namespace {

// The error for a target that the listed files' history passes without
// ending at it, or none. `reached` is how far the validated chain got below
// the target, the nearest state before it that can be restored; the one
// after it is known from the names alone, since no file ending beyond the
// target was staged.
base::Error notABoundary(const std::vector<pgf::FileInfo>& listed, TXID target, TXID reached) {
  pgf::FileInfoSlice files;
  for (const pgf::FileInfo& f : listed) files.push_back(std::make_shared<pgf::FileInfo>(f));
  const std::vector<TXIDSpan> reachable = ReachableTXIDs(files);
  if (SpansContain(reachable, target)) return base::Error();
  const TXID after = NearestReachable(reachable, target).after;
  if (after == 0) return base::Error();
  return base::Errorf(
      "cannot restore requested TXID %s: no chain of the replica's files ends there, though its history goes on; "
      "the nearest TXIDs that can be restored are %s before it and %s after it (by the files' names)",
      target, reached ? pgf::TXIDString(reached) : std::string("none"), after);
}

}  // namespace

base::Result<std::vector<recoveryCandidate>> chooseRecoveryChain(std::vector<recoveryCandidate>& candidates,
                                                                 TXID target, RecoveryReport& report,
                                                                 const std::vector<pgf::FileInfo>& listed) {
  sortRecoveryCandidates(candidates);
  RecoveryChain chain = selectRecoveryChain(candidates, target);
  std::vector<recoveryCandidate> selected;
  for (size_t pick : chain.picks) {
    selected.push_back(candidates[pick]);
    report.Sources.push_back(candidates[pick].object);
  }
  if (chain.reached < target) {
    if (Error err = notABoundary(listed, target, chain.reached)) return err;
    return base::Errorf("cannot restore requested TXID %s: validated history stops at %s", target, chain.reached);
  }
  return selected;
}

}  // namespace tarnwell
