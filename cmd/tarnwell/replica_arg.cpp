#include "cmd/tarnwell/replica_arg.h"

#include "base/file.h"
#include "base/format.h"
#include "file/replica_client.h"
#include "internal/mkdir_all.h"
#include "objstore/replica_client.h"
#include "tarnwell/replica/command_args.h"
#include "tarnwell/replication/replica.h"

namespace tarnwell::cmd {

base::Result<std::shared_ptr<ReplicaClient>> OpenReplicaArg(const base::Context& ctx, const std::string& arg,
                                                            MissingDir missing, CreatedDirs* created,
                                                            const base::Logger* logger) {
  auto made = NewReplicaClientFromArg(arg);
  if (!made) return base::Wrap(made.error(), "replica");
  std::shared_ptr<ReplicaClient> client = std::move(*made);
  std::string dir;
  if (auto* f = dynamic_cast<file::ReplicaClient*>(client.get())) dir = f->Path();
  if (!dir.empty()) {
    auto st = base::Stat(dir);
    if (!st && base::IsNotExist(st.error()) && missing == MissingDir::kCreate) {
      if (created) created->Note(dir, false);
      if (base::Error err = internal::MkdirAll(dir, std::nullopt)) return base::Wrap(err, "replica");
    } else if (!st) {
      if (base::IsNotExist(st.error())) return base::Errorf("replica %s does not exist", dir);
      return base::Wrap(st.error(), "replica");
    } else if (!st->is_dir) {
      return base::Errorf("replica %s is not a directory", dir);
    }
  }
  if (logger) client->SetLogger(*logger);
  if (base::Error err = client->Init(ctx)) return base::Wrap(err, "replica");
  return client;
}

int ExitStatusOf(const base::Error& err) { return IsBadReplicaArg(err) ? 2 : 1; }

std::string ReplicaStateURL(const ReplicaClient& client) {
  if (auto* f = dynamic_cast<const file::ReplicaClient*>(&client)) return f->Path();
  if (auto* o = dynamic_cast<const objstore::ReplicaClient*>(&client)) return o->URL();
  return "";
}

base::Result<pgf::TXID> ReplicaNewestTXID(const base::Context& ctx, const std::string& stateURL) {
  auto client = OpenReplicaArg(ctx, stateURL, MissingDir::kRefuse);
  if (!client) return client.error();
  Replica replica(nullptr, *client);
  auto pos = replica.calcPos(ctx);
  if (!pos) return pos.error();
  return pos->TXID;
}

base::Error ProbeReplica(const base::Context& ctx, ReplicaClient& client) {
  auto itr = client.PGFFiles(ctx, 0, 0, false);
  if (!itr) return itr.error();
  (void)(*itr)->Next();
  base::Error err = (*itr)->Err();
  base::Error closeErr = (*itr)->Close();
  return err ? err : closeErr;
}

std::string EmptyReplicaMessage(const std::string& arg) {
  return base::Format(
      "replica %s holds no PGF files at any level: nothing to check (a mistyped path or prefix, or "
      "an emptied replica?)",
      arg);
}

}  // namespace tarnwell::cmd
