#include "tarnwell/recovery/recovery_inventory.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {

using base::Error;

namespace {

Error listLevel(const base::Context& ctx, ReplicaClient& client, int level, RecoveryInventory& inv) {
  auto itr = client.PGFFiles(ctx, level, 0, false);
  if (!itr) return base::Errorf("inventory level %d: %w", level, itr.error());
  pgf::FileIterator& it = **itr;
  while (!ctx.Done() && it.Next()) {
    pgf::FileInfoPtr item = it.Item();
    if (!item || item->Level != level || item->MinTXID == 0 || item->MaxTXID < item->MinTXID) {
      (void)it.Close();
      return Error::New("invalid PGF inventory identity");
    }
    inv.files.push_back(*item);
    inv.latest = std::max(inv.latest, item->MaxTXID);
  }
  Error iterErr = it.Err();
  Error closeErr = it.Close();
  if (Error err = ctx.Err()) return err;
  if (iterErr) return base::Errorf("incomplete recovery inventory: %w", iterErr);
  return closeErr;
}

}  // namespace

base::Result<RecoveryInventory> takeRecoveryInventory(const base::Context& ctx, ReplicaClient& client) {
  // The levels are listed at once; their files and failures are then taken
  // in level order, so the inventory and the failure reported are those of
  // listing one level after another.
  std::vector<RecoveryInventory> levels(SnapshotLevel + 1);
  std::vector<Error> errs(levels.size());
  if (Error err = ctx.Err()) return err;
  ForEachLevelAtOnce([&](int level) { errs[level] = listLevel(ctx, client, level, levels[level]); });
  RecoveryInventory inv;
  for (int level = 0; level <= SnapshotLevel; ++level) {
    if (Error err = ctx.Err()) return err;
    if (errs[level]) return errs[level];
    inv.files.insert(inv.files.end(), levels[level].files.begin(), levels[level].files.end());
    inv.latest = std::max(inv.latest, levels[level].latest);
  }
  return inv;
}

}  // namespace tarnwell
