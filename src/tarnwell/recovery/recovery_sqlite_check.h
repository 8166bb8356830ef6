// SQLite's own proof that a rebuilt file is a sound database: its integrity
// and foreign-key checks, run on a read-only, immutable open so that the
// check neither needs nor creates a journal beside the file.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tarnwell {

// Empty when both checks pass on the file at `path`.
base::Error validateRecoveredSQLite(const base::Context& ctx, const std::string& path);
// The URI that opens `absPath` read-only and immutable.
std::string recoverySQLiteURI(const std::string& absPath);

}  // namespace tarnwell
