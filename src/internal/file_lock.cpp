#include "internal/file_lock.h"

namespace tarnwell::internal {

base::Error LockFileExclusive(base::File& f) {
  if (base::Error err = LockRangeExclusive(f, kSQLitePendingByte, 1)) return err;
  if (base::Error err = LockRangeExclusive(f, kSQLiteSharedFirst, kSQLiteSharedSize)) {
    (void)UnlockRange(f, kSQLitePendingByte, 1);
    return err;
  }
  return base::Error();
}

base::Error UnlockFile(base::File& f) {
  base::Error shared = UnlockRange(f, kSQLiteSharedFirst, kSQLiteSharedSize);
  base::Error pending = UnlockRange(f, kSQLitePendingByte, 1);
  return shared ? shared : pending;
}

}  // namespace tarnwell::internal
