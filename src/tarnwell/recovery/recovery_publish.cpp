#include "tarnwell/recovery/recovery_publish.h"

#include "base/file.h"
#include "base/format.h"
#include "tarnwell/recovery/recovery_options.h"

namespace tarnwell {

using base::Error;

PublishResult publishRecoveryFile(const base::Context& ctx, const base::File& source, const std::string& output,
                                  const SyncDirFunc& syncDirectory) {
  if (Error err = ctx.Err()) return {false, err};
  // A journal that appeared since the option check would still be applied
  // to the new database by its first open.
  if (Error err = checkNoStaleJournal(output)) return {false, err};
  if (Error err = base::LinkFile(source, output)) return {false, base::Errorf("publish recovered database: %w", err)};
  if (Error err = syncDirectory(base::PathDir(output))) {
    return {true,
            base::Errorf("recovered database exists at %s but publication durability is unconfirmed: %w", output, err)};
  }
  return {true, ctx.Err()};
}

PublishResult publishRecoveryFile(const base::Context& ctx, const std::string& source, const std::string& output,
                                  const SyncDirFunc& syncDirectory) {
  if (Error err = ctx.Err()) return {false, err};
  auto f = base::File::OpenRead(source);
  if (!f) return {false, base::Errorf("publish recovered database: %w", f.error())};
  return publishRecoveryFile(ctx, *f, output, syncDirectory);
}

}  // namespace tarnwell
