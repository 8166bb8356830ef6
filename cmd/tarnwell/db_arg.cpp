#include "cmd/tarnwell/db_arg.h"

#include "base/file.h"
#include "base/format.h"
#include "tarnwell/replication/db.h"

namespace tarnwell::cmd {

void MetaDirFlag(base::FlagSet& fs, std::string* target) {
  fs.String("meta-dir", target, "", "metadata directory (default: .<db name>-tarnwell next to DB)");
}

base::Result<DBArg> ResolveDBArg(const std::string& db, const std::string& metaDirFlag) {
  DBArg a;
  auto path = base::Abs(db);
  if (!path) return path.error();
  a.path = *path;
  if (metaDirFlag.empty()) {
    a.metaDir = DefaultMetaPath(a.path);
  } else {
    auto meta = base::Abs(metaDirFlag);
    if (!meta) return meta.error();
    a.metaDir = *meta;
  }
  return a;
}

base::Error CheckMetaDirExists(const DBArg& a) {
  auto st = base::Stat(a.metaDir);
  if (!st && base::IsNotExist(st.error())) {
    return base::Errorf("no metadata directory %s: %s has never been replicated, or -meta-dir names another directory",
                        a.metaDir, a.path);
  }
  if (!st) return st.error();
  if (!st->is_dir) return base::Errorf("metadata directory %s is not a directory", a.metaDir);
  return base::Error();
}

}  // namespace tarnwell::cmd
