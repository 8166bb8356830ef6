// Byte-range locks for POSIX systems: classic process-associated record
// locks (F_SETLK/F_SETLKW), the kind SQLite's unix VFS takes, available on
// every POSIX system. Linux open-file-description locks would also conflict
// with SQLite's, but they exist only there, and within this process they
// would conflict with our own SQLite connections too.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "internal/file_lock.h"

namespace tarnwell::internal {

namespace {

struct flock lockOf(short type, int64_t off, int64_t len) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(off);
  fl.l_len = static_cast<off_t>(len);
  return fl;
}

base::Error setLock(base::File& f, short type, int cmd, int64_t off, int64_t len, const char* op) {
  struct flock fl = lockOf(type, off, len);
  for (;;) {
    if (::fcntl(f.fd(), cmd, &fl) == 0) return base::Error();
    if (errno != EINTR) return base::SysError(op, f.name(), errno);
  }
}

}  // namespace

base::Error LockRangeExclusive(base::File& f, int64_t off, int64_t len) {
  return setLock(f, F_WRLCK, F_SETLKW, off, len, "lock");
}

base::Error UnlockRange(base::File& f, int64_t off, int64_t len) {
  return setLock(f, F_UNLCK, F_SETLK, off, len, "unlock");
}

base::Error TrySetRange(base::File& f, int64_t off, int64_t len, RangeLock kind) {
  const short type = kind == RangeLock::kShared ? F_RDLCK : kind == RangeLock::kExclusive ? F_WRLCK : F_UNLCK;
  return setLock(f, type, F_SETLK, off, len, "lock");
}

bool IsLockConflict(const base::Error& err) { return base::HasErrno(err, EAGAIN) || base::HasErrno(err, EACCES); }

// An open-file-description lock conflicts with the classic record locks of
// this process as well as of others: its probe sees them all.
base::Result<bool> RangeLockedByAnyone(base::File& f, int64_t off, int64_t len) {
#if defined(F_OFD_GETLK)
  struct flock fl = lockOf(F_WRLCK, off, len);
  for (;;) {
    if (::fcntl(f.fd(), F_OFD_GETLK, &fl) == 0) return fl.l_type != F_UNLCK;
    if (errno != EINTR) return base::SysError("fcntl", f.name(), errno);
  }
#else
  (void)f, (void)off, (void)len;
  return true;
#endif
}

// flock locks belong to the open file, not the process, so a second handle
// in the same process is refused as well.
base::Error TryLockAdvisory(base::File& f) {
  for (;;) {
    if (::flock(f.fd(), LOCK_EX | LOCK_NB) == 0) return base::Error();
    if (errno != EINTR) return base::SysError("flock", f.name(), errno);
  }
}

base::Error UnlockAdvisory(base::File& f) {
  if (::flock(f.fd(), LOCK_UN) == 0) return base::Error();
  return base::SysError("flock", f.name(), errno);
}

namespace {

// The byte MarkAdvisoryLockHeld locks: a record lock of its own, which a
// probe can test without taking anything, beside the flock lock that keeps
// two holders apart. Linux's open-file-description locks belong to the
// holder's open file, as the flock lock does; elsewhere the classic record
// lock belongs to the process, and a process that holds the mark opens no
// second handle of the file.
#if defined(F_OFD_SETLK)
constexpr int kMarkSet = F_OFD_SETLK, kMarkGet = F_OFD_GETLK;
#else
constexpr int kMarkSet = F_SETLK, kMarkGet = F_GETLK;
#endif

}  // namespace

base::Error MarkAdvisoryLockHeld(base::File& f) { return setLock(f, F_WRLCK, kMarkSet, 0, 1, "lock"); }

base::Result<bool> AdvisoryLockHeld(const std::string& path) {
  auto f = base::File::OpenRead(path);
  if (!f) {
    if (base::IsNotExist(f.error())) return false;
    return f.error();
  }
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(f->fd(), kMarkGet, &fl) == 0) return fl.l_type != F_UNLCK;
    if (errno != EINTR) return base::SysError("fcntl", path, errno);
  }
}

}  // namespace tarnwell::internal
