// The REPLICA argument every subcommand takes: a local directory, a file://
// URL, gs://bucket/prefix or s3://bucket/prefix.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cmd/tarnwell/created_dirs.h"
#include "pgf/pgf.h"
#include "tarnwell/replica/replica_client.h"

namespace tarnwell::cmd {

// How a subcommand treats a local directory that does not exist yet.
enum class MissingDir {
  kRefuse,  // readers: a replica that does not exist is an error
  kCreate,  // writers: the directory is created
};

// Opens the replica named by `arg` and initialises its client, with
// `logger` when given. With kCreate, `created` (when given) notes the
// directories it makes. An argument that names no replica at all fails with
// an error ExitStatusOf takes for a usage error.
base::Result<std::shared_ptr<ReplicaClient>> OpenReplicaArg(const base::Context& ctx, const std::string& arg,
                                                            MissingDir missing, CreatedDirs* created = nullptr,
                                                            const base::Logger* logger = nullptr);

// The exit status of a subcommand that failed with `err`: 2 for a REPLICA
// argument that names no replica at all (a usage error), 1 otherwise.
int ExitStatusOf(const base::Error& err);

// The replica as the replication state records it and status reopens it: a
// directory's absolute path or <scheme>://bucket/prefix, made from the client, so
// that nothing else the argument held (userinfo, a query) is ever written.
std::string ReplicaStateURL(const ReplicaClient& client);

// The newest TXID over every level of the replica the replication state
// names (a compacted replica keeps it above level 0).
base::Result<pgf::TXID> ReplicaNewestTXID(const base::Context& ctx, const std::string& stateURL);

// Lists one level of the replica, so that a replica that cannot be reached
// (a bucket that does not exist, no credentials, no route) is found before a
// command starts work that depends on it. A client's Init may not touch the
// store at all.
base::Error ProbeReplica(const base::Context& ctx, ReplicaClient& client);

// Why a replica that lists no file at all is a failure for the commands
// that inspect it: a mistyped path or prefix, or an emptied bucket, would
// otherwise pass every check.
std::string EmptyReplicaMessage(const std::string& arg);

}  // namespace tarnwell::cmd
