// Byte-range locks for Windows: LockFileEx and UnlockFileEx, the calls
// SQLite's win32 VFS takes its locks with, so ours exclude its connections.
// Windows locks belong to the handle and are mandatory: a range another
// handle holds cannot be read or written through this one either.
#include <windows.h>

#include "base/win32.h"
#include "internal/file_lock.h"

namespace tarnwell::internal {

namespace {

// The advisory lock and its mark: bytes far past any database's end and
// past SQLite's lock ranges, so that taking them never blocks a reader or a
// writer of the file's contents.
constexpr int64_t kAdvisoryByte = int64_t{0x7fffffff} << 32;
constexpr int64_t kMarkByte = kAdvisoryByte + 1;

OVERLAPPED at(int64_t off) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(off));
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(off) >> 32);
  return ov;
}

HANDLE handleOf(const base::File& f) { return LongToHandle(f.fd()); }

base::Error lock(base::File& f, DWORD flags, int64_t off, int64_t len, const char* op) {
  OVERLAPPED ov = at(off);
  if (!::LockFileEx(handleOf(f), flags, 0, static_cast<DWORD>(len),
                    static_cast<DWORD>(static_cast<uint64_t>(len) >> 32), &ov)) {
    return base::win32::LastError(op, f.name());
  }
  return base::Error();
}

base::Error unlock(base::File& f, int64_t off, int64_t len) {
  OVERLAPPED ov = at(off);
  if (!::UnlockFileEx(handleOf(f), 0, static_cast<DWORD>(len), static_cast<DWORD>(static_cast<uint64_t>(len) >> 32),
                      &ov)) {
    return base::win32::LastError("unlock", f.name());
  }
  return base::Error();
}

}  // namespace

// Exclusive, and waiting until granted: no LOCKFILE_FAIL_IMMEDIATELY.
base::Error LockRangeExclusive(base::File& f, int64_t off, int64_t len) {
  return lock(f, LOCKFILE_EXCLUSIVE_LOCK, off, len, "lock");
}

base::Error UnlockRange(base::File& f, int64_t off, int64_t len) { return unlock(f, off, len); }

base::Error TryLockAdvisory(base::File& f) {
  return lock(f, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, kAdvisoryByte, 1, "lock");
}

base::Error UnlockAdvisory(base::File& f) { return unlock(f, kAdvisoryByte, 1); }

base::Error MarkAdvisoryLockHeld(base::File& f) {
  return lock(f, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, kMarkByte, 1, "lock");
}

// Windows cannot test a lock without taking it: a shared lock on the mark,
// taken without waiting and dropped at once, tells whether another handle
// holds it.
base::Result<bool> AdvisoryLockHeld(const std::string& path) {
  auto f = base::File::OpenRead(path);
  if (!f) {
    if (base::IsNotExist(f.error())) return false;
    return f.error();
  }
  OVERLAPPED ov = at(kMarkByte);
  if (::LockFileEx(handleOf(*f), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    (void)unlock(*f, kMarkByte, 1);
    return false;
  }
  const DWORD e = ::GetLastError();
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return true;
  return base::win32::WinError("lock", path, e);
}

}  // namespace tarnwell::internal
