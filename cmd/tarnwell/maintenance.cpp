#include "cmd/tarnwell/maintenance.h"

#include "cmd/tarnwell/replica_arg.h"

namespace tarnwell::cmd {

base::Result<Compactor> OpenCompactor(const base::Context& ctx, const std::string& replica, base::Level level) {
  base::Logger logger(base::StderrSink(), level);
  base::SetDefaultLogger(logger);
  auto client = OpenReplicaArg(ctx, replica, MissingDir::kRefuse);
  if (!client) return client.error();
  (*client)->SetLogger(logger);
  return Compactor(*client, logger);
}

}  // namespace tarnwell::cmd
