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

void RemoveAbandonedTemps(const std::string& dir, std::string_view prefix, std::string_view suffix,
                          std::chrono::nanoseconds idle) {
  auto entries = base::ReadDir(dir);
  if (!entries) return;
  const auto cutoff =
      std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(idle);
  for (const base::DirEntry& e : *entries) {
    if (e.is_dir || e.name.size() < prefix.size() + suffix.size() || !e.name.starts_with(prefix) ||
        !e.name.ends_with(suffix)) {
      continue;
    }
    const std::string path = base::PathJoin(dir, e.name);
    auto st = base::Lstat(path);
    if (!st || !st->is_regular || st->mtime > cutoff) continue;
    auto f = base::File::OpenRead(path);
    if (!f || TryLockAdvisory(*f)) continue;
    (void)base::Remove(path);
  }
}

}  // namespace tarnwell::internal
