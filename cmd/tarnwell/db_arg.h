// The DB argument of replicate, status and reset, and the -meta-dir flag that
// places the database's metadata directory.
#pragma once

#include <string>

#include "base/error.h"
#include "base/flags.h"

namespace tarnwell::cmd {

struct DBArg {
  std::string path;     // absolute
  std::string metaDir;  // absolute; -meta-dir, or DefaultMetaPath(path)
};

// Declares -meta-dir on fs.
void MetaDirFlag(base::FlagSet& fs, std::string* target);
base::Result<DBArg> ResolveDBArg(const std::string& db, const std::string& metaDirFlag);

// For the commands that read or reset what replicate left: fails unless the
// metadata directory exists, saying why it may not.
base::Error CheckMetaDirExists(const DBArg& a);

}  // namespace tarnwell::cmd
