// The inventory of a replica: every file of levels 0 to 9 in listing order,
// and the highest TXID any of them reaches. A listing that is incomplete, or
// an item whose identity is impossible, fails the whole inventory: a run
// must never choose its target from half a replica.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pgf/pgf.h"
#include "tarnwell/replica/replica_client.h"

namespace tarnwell {

struct RecoveryInventory {
  std::vector<pgf::FileInfo> files;  // level 0 first, each level as listed
  pgf::TXID latest = 0;              // the highest MaxTXID, 0 when empty
};

base::Result<RecoveryInventory> takeRecoveryInventory(const base::Context& ctx, ReplicaClient& client);

}  // namespace tarnwell
