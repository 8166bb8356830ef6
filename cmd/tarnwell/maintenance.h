// What the maintenance subcommands (compact, retain) share: a Compactor over
// the REPLICA argument.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "tarnwell/maintenance/compactor.h"

namespace tarnwell::cmd {

// Opens the replica named by `replica` (which must exist) and gives a
// Compactor over it that logs to standard error from `level` up; that logger
// also becomes the process's default.
base::Result<Compactor> OpenCompactor(const base::Context& ctx, const std::string& replica, base::Level level);

}  // namespace tarnwell::cmd
