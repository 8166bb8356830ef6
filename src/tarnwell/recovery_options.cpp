#include "tarnwell/recovery_options.h"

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
  opt.OutputPath = *abs;
  return opt;
}

}  // namespace tarnwell
