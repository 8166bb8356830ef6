// The arguments the commands share, parsed in one place so that every
// command reads them alike and says the same of a bad one: the REPLICA
// argument (a local directory, a file:// URL or the URL of a registered
// store) and flags that take a TXID. orvane-sqlite-recover builds its
// client here too but keeps its own rules before it (gs:// as written or a
// directory, one message for any other URL; a string --txid checked after
// --version and --source): its order of checks and messages are fixed.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/flags.h"
#include "pgf/pgf.h"
#include "tarnwell/replica/replica_client.h"

namespace tarnwell {

// Payload of the errors that say a REPLICA argument names no replica at all
// (empty, a malformed URL, a scheme no client serves): for a command, a
// usage error. Whether the replica exists is for the client to find out.
struct BadReplicaArg {};

// True when err comes from an argument that names no replica at all.
bool IsBadReplicaArg(const base::Error& err);

// The client for a REPLICA argument, not yet initialised: an argument with
// "://" is a URL given to the registered clients, anything else a local
// directory (made absolute). Nothing is touched. Its errors carry
// BadReplicaArg.
Result<std::shared_ptr<ReplicaClient>> NewReplicaClientFromArg(const std::string& arg);

// Registers -name as a TXID flag on fs: 16 hexadecimal digits, not zero. A
// bad value is a parse error of fs; *target stays 0 until a good value is
// parsed.
void TXIDFlag(base::FlagSet& fs, const std::string& name, pgf::TXID* target, std::string usage);

}  // namespace tarnwell
