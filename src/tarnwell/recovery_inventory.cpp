#include "tarnwell/recovery_inventory.h"

#include <algorithm>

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
  RecoveryInventory inv;
  for (int level = 0; level <= SnapshotLevel; ++level) {
    if (Error err = ctx.Err()) return err;
    if (Error err = listLevel(ctx, client, level, inv)) return err;
  }
  return inv;
}

}  // namespace tarnwell
