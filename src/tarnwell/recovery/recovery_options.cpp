#include "tarnwell/recovery/recovery_options.h"

#include "base/file.h"
#include "base/format.h"

namespace tarnwell {

using base::Error;

base::Result<RecoveryOptions> prepareRecoveryOptions(RecoveryOptions opt) {
  if (opt.OutputPath.empty()) {
    if (opt.DryRun) return opt;
    return Error::New("recovery output path required");
  }
  auto abs = base::Abs(opt.OutputPath);
  if (!abs) return abs.error();
  auto st = base::Lstat(*abs);
  if (st) return base::Errorf("recovery output already exists: %s", *abs);
  // Only a missing path (or missing parent) is free to use; a parent that
  // is not a directory is a failure of the lookup, reported as it is.
  if (!base::IsNotExist(st.error())) return st.error();
  // Windows says "path not found" for a path under a file, where POSIX
  // systems say "not a directory": the first parent that exists must be a
  // directory, or the run would stage every file only to fail at the end.
  for (std::string dir = base::PathDir(*abs);; dir = base::PathDir(dir)) {
    auto parent = base::Stat(dir);
    if (parent) {
      if (!parent->is_dir) return base::NotDirectoryError("lstat", *abs);
      break;
    }
    if (!base::IsNotExist(parent.error()) || base::PathDir(dir) == dir) break;
  }
  if (Error err = checkNoStaleJournal(*abs)) return err;
  opt.OutputPath = *abs;
  return opt;
}

Error checkNoStaleJournal(const std::string& output) {
  for (const char* suffix : {"-wal", "-journal"}) {
    const std::string path = output + suffix;
    auto st = base::Lstat(path);
    if (st) {
      return base::Errorf(
          "recovery output has a stale journal %s: move it away first (never delete it: it may hold the only copy "
          "of recent changes)",
          path);
    }
    if (!base::IsNotExist(st.error())) return st.error();
  }
  return Error();
}

}  // namespace tarnwell
