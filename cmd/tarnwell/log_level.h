// The -log-level flag of the subcommands that log.
#pragma once

#include <string>

#include "base/error.h"
#include "base/log.h"

namespace tarnwell::cmd {

// "trace", "debug", "info", "warn" or "error"; anything else is an error
// that names the flag.
base::Result<base::Level> ParseLogLevel(const std::string& s);

}  // namespace tarnwell::cmd
