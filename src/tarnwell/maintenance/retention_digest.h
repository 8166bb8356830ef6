// Recovered states for retention validation: a database recovered through
// any replica client (a view included) by the recovery engine itself, into a
// private temporary directory, and a digest of it that does not depend on
// what its free-list leaf pages hold.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "pgf/pgf.h"
#include "tarnwell/replica/replica_client.h"

namespace tarnwell {

// One recovered database, "prefix.sqlite" in a private directory
// "tarnwell-retention-prefix-*" under TARNWELL_TEMP_DIR (or the system's
// temporary directory). Close, or destruction, removes the directory.
struct retentionDatabase {
  ~retentionDatabase();

  base::File file;  // read and write
  std::string dir;
  std::string sha256;  // the recovery report's output digest

  // Closes the file, then removes the directory with everything in it;
  // returns the close error if there is one, otherwise the removal error.
  base::Error Close();
};

// Recovers `client` at exactly `txid`. On failure no directory is left.
base::Result<std::unique_ptr<retentionDatabase>> openRetentionDatabase(const base::Context& ctx, ReplicaClient& client,
                                                                       pgf::TXID txid);

// The SHA-256 (hex) of the database recovered at `txid` with its free-list
// leaf pages zeroed: two databases that differ only inside such pages have
// equal digests. Costs one recovery, and one more read of the database
// when the free list has leaves.
base::Result<std::string> recoveredRetentionHash(const base::Context& ctx, ReplicaClient& client, pgf::TXID txid);

}  // namespace tarnwell
