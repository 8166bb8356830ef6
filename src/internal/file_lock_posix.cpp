// Byte-range locks for POSIX systems: classic process-associated record
// locks (F_SETLK/F_SETLKW), the kind SQLite's unix VFS takes, available on
// every POSIX system. Linux open-file-description locks would also conflict
// with SQLite's, but they exist only there, and within this process they
// would conflict with our own SQLite connections too.
#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "internal/file_lock.h"

namespace tarnwell::internal {

namespace {

base::Error setLock(base::File& f, short type, int cmd, int64_t off, int64_t len, const char* op) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(off);
  fl.l_len = static_cast<off_t>(len);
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

base::Result<bool> AdvisoryLockHeld(const std::string& path) {
  auto f = base::File::OpenRead(path);
  if (!f) {
    if (base::IsNotExist(f.error())) return false;
    return f.error();
  }
  for (;;) {
    if (::flock(f->fd(), LOCK_SH | LOCK_NB) == 0) return false;  // released by closing f
    if (errno == EWOULDBLOCK) return true;
    if (errno != EINTR) return base::SysError("flock", path, errno);
  }
}

}  // namespace tarnwell::internal

#endif  // !_WIN32
