// POSIX implementation of the file-system services.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>
#include <utility>

#include "base/file.h"
#include "base/scope_guard.h"
#include "base/thread_annotations.h"

namespace base {

namespace {

Error Errno(std::string_view op, std::string_view path) { return SysError(op, path, errno); }

FileStat FromStat(const struct stat& st) {
  FileStat fs;
  fs.size = st.st_size;
  fs.mode = st.st_mode & 07777;
  fs.is_dir = S_ISDIR(st.st_mode);
  fs.is_regular = S_ISREG(st.st_mode);
  fs.is_symlink = S_ISLNK(st.st_mode);
  fs.dev = static_cast<uint64_t>(st.st_dev);
  fs.ino = static_cast<uint64_t>(st.st_ino);
  fs.mtime = SysTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return fs;
}

std::string RandomName(const std::string& pattern) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string rnd = std::to_string(rng());
  size_t star = pattern.rfind('*');
  if (star == std::string::npos) return pattern + rnd;
  return pattern.substr(0, star) + rnd + pattern.substr(star + 1);
}

}  // namespace

// What a Read in progress shares with a Close from another thread. A Close
// that finds Reads inside the descriptor leaves its release to the last of
// them, so the number cannot be handed out again while one still uses it.
// Streams that can wait for data (pipes, FIFOs, sockets, terminals) are read
// only once poll() says so, and poll() also watches a pipe that Close writes
// to; regular files and block devices never wait that way and skip poll().
struct File::Reads {
  enum class Kind { kUnknown, kNeverWaits, kMayWait };

  Mutex mu;
  int active GUARDED_BY(mu) = 0;   // Reads between taking fd_ and leaving it
  int orphan GUARDED_BY(mu) = -1;  // closed while Reads were active
  Kind kind GUARDED_BY(mu) = Kind::kUnknown;
  int wake[2] GUARDED_BY(mu) = {-1, -1};

  ~Reads() {
    MutexLock lk(mu);
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }
};

File::File() = default;

File::File(int fd, std::string name) : fd_(fd), name_(std::move(name)), reads_(std::make_unique<Reads>()) {}

File::File(File&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)), reads_(std::move(o.reads_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    reads_ = std::move(o.reads_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::Open(const std::string& path, int flags, uint32_t mode) {
  int oflags = O_CLOEXEC;
  if ((flags & kRead) && (flags & kWrite)) {
    oflags |= O_RDWR;
  } else if (flags & kWrite) {
    oflags |= O_WRONLY;
  } else {
    oflags |= O_RDONLY;
  }
  if (flags & kCreate) oflags |= O_CREAT;
  if (flags & kExclusive) oflags |= O_EXCL;
  if (flags & kTruncate) oflags |= O_TRUNC;
  if (flags & kAppend) oflags |= O_APPEND;
  int fd;
  do {
    fd = ::open(path.c_str(), oflags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Errno("open", path);
  return File(fd, path);
}

Result<File> File::OpenRegular(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Errno("open", path);
  File f(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Errno("stat", path);
  if (!S_ISREG(st.st_mode)) return Wrap(ErrNotRegular, "open " + path);
  // Reads of the file itself may block as reads of files do.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return Errno("fcntl", path);
  return f;
}

IOResult File::Read(Bytes p) {
  if (!reads_) return {0, SysError("read", name_, EBADF)};
  Reads& r = *reads_;
  int fd, wake;
  Reads::Kind kind;
  {
    MutexLock lk(r.mu);
    if (fd_ < 0) return {0, SysError("read", name_, EBADF)};
    if (p.empty()) return {};
    fd = fd_;
    ++r.active;
    kind = r.kind;
    wake = r.wake[0];
  }
  ScopeGuard leave([&] {
    int orphan = -1;
    {
      MutexLock lk(r.mu);
      if (--r.active == 0) orphan = std::exchange(r.orphan, -1);
    }
    if (orphan >= 0) ::close(orphan);
  });

  if (kind == Reads::Kind::kUnknown) {
    struct stat st;
    const bool never = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    kind = never ? Reads::Kind::kNeverWaits : Reads::Kind::kMayWait;
    MutexLock lk(r.mu);
    r.kind = kind;
    if (!never && r.wake[0] < 0 && fd_ >= 0) {
      // Without the pipe a Close cannot wake this Read; it still reads.
      if (::pipe2(r.wake, O_CLOEXEC | O_NONBLOCK) != 0) r.wake[0] = r.wake[1] = -1;
    }
    wake = r.wake[0];
    if (fd_ < 0) return {0, SysError("read", name_, EBADF)};
  }
  if (kind == Reads::Kind::kMayWait && wake >= 0) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, Errno("read", name_)};
      if (fds[1].revents != 0) return {0, SysError("read", name_, EBADF)};  // closed
      if (fds[0].revents != 0) break;
    }
  }
  for (;;) {
    ssize_t n = ::read(fd, p.data(), p.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {0, Errno("read", name_)};
    if (n == 0) return {0, ErrEOF};
    return {static_cast<size_t>(n), Error()};
  }
}

IOResult File::Write(ConstBytes p) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, Errno("write", name_)};
    done += static_cast<size_t>(n);
  }
  return {done, Error()};
}

IOResult File::ReadAt(Bytes p, int64_t off) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::pread(fd_, p.data() + done, p.size() - done, static_cast<off_t>(off + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, Errno("read", name_)};
    if (n == 0) return {done, ErrEOF};
    done += static_cast<size_t>(n);
  }
  return {done, Error()};
}

IOResult File::WriteAt(ConstBytes p, int64_t off) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::pwrite(fd_, p.data() + done, p.size() - done, static_cast<off_t>(off + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, Errno("write", name_)};
    done += static_cast<size_t>(n);
  }
  return {done, Error()};
}

Result<int64_t> File::Seek(int64_t off, int whence) {
  off_t r = ::lseek(fd_, static_cast<off_t>(off), whence);
  if (r < 0) return Errno("seek", name_);
  return static_cast<int64_t>(r);
}

Error File::Sync() {
  if (::fsync(fd_) != 0) return Errno("sync", name_);
  return Error();
}

Error File::StartWriteback(int64_t off, int64_t len) {
#if defined(__linux__)
  if (::sync_file_range(fd_, static_cast<off_t>(off), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE) != 0) {
    return Errno("sync_file_range", name_);
  }
#else
  (void)off;
  (void)len;
#endif
  return Error();
}

Error File::Truncate(int64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Errno("truncate", name_);
  return Error();
}

Result<FileStat> File::Stat() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Errno("stat", name_);
  return FromStat(st);
}

Error File::Close() {
  if (!reads_) return SysError("close", name_, EBADF);
  int fd;
  {
    MutexLock lk(reads_->mu);
    if (fd_ < 0) return SysError("close", name_, EBADF);
    fd = std::exchange(fd_, -1);
    if (reads_->active > 0) {
      // A Read on another thread is inside the descriptor: wake it and let
      // it release the descriptor on its way out.
      reads_->orphan = fd;
      if (reads_->wake[1] >= 0) (void)!::write(reads_->wake[1], "x", 1);
      return Error();
    }
  }
  if (::close(fd) != 0 && errno != EINTR) return Errno("close", name_);
  return Error();
}

Result<FileStat> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Errno("stat", path);
  return FromStat(st);
}

Result<FileStat> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Errno("lstat", path);
  return FromStat(st);
}

Result<std::string> Abs(const std::string& path) {
  if (!path.empty() && path[0] == '/') return PathClean(path);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return Errno("getwd", "");
  return PathClean(PathJoin(buf, path));
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path.c_str()), ::closedir);
  if (!d) return Errno("open", path);
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;  // readdir reports failure only through errno
    struct dirent* e = ::readdir(d.get());
    if (!e) break;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), is_dir});
  }
  if (errno) return SysError("readdirent", path, errno);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Error Mkdir(const std::string& path, uint32_t mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return Errno("mkdir", path);
  return Error();
}

Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Error();
  int e = errno;
  if (::rmdir(path.c_str()) == 0) return Error();
  // Systems disagree on what unlink says for a directory, but rmdir of
  // anything else is ENOTDIR; otherwise rmdir's reason (ENOTEMPTY, ...) is
  // the one that matters.
  if (errno != ENOTDIR) e = errno;
  return SysError("remove", path, e);
}

Error RemoveAll(const std::string& path) {
  // "." and "x/." name a directory that cannot be removed by that name; do
  // not empty it first.
  if (path == "." || (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0)) {
    return SysError("RemoveAll", path, EINVAL);
  }
  auto st = Lstat(path);
  if (!st) return IsNotExist(st.error()) ? Error() : st.error();
  Error first;
  if (st->is_dir) {
    auto entries = ReadDir(path);
    if (!entries && !IsNotExist(entries.error())) return entries.error();
    if (entries) {
      // Remove all that can be removed; report the first failure.
      for (const auto& e : *entries) {
        Error err = RemoveAll(path + "/" + e.name);
        if (err && !first) first = err;
      }
    }
  }
  Error err = Remove(path);
  if (err && !IsNotExist(err) && !first) first = err;
  return first;
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SysError("rename", from + " " + to, errno);
  return Error();
}

Error Link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return SysError("link", from + " " + to, errno);
  return Error();
}

Error LinkFile(const File& f, const std::string& to) {
  // Linking the descriptor itself needs a privilege on Linux; the
  // descriptor's entry under /proc names the same open file for everyone.
  if (::linkat(f.fd(), "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return Error();
  if (errno != ENOENT && errno != EPERM && errno != EINVAL) return SysError("link", f.name() + " " + to, errno);
  const std::string self = "/proc/self/fd/" + std::to_string(f.fd());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return SysError("link", f.name() + " " + to, errno);
  }
  return Error();
}

Error SyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path);
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return SysError("sync", path, e);
  }
  if (::close(fd) != 0 && errno != EINTR) return Errno("close", path);
  return Error();
}

Error Chtimes(const std::string& path, SysTime atime, SysTime mtime) {
  auto ts = [](SysTime t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec s;
    s.tv_sec = static_cast<time_t>(ns / 1000000000);
    s.tv_nsec = static_cast<long>(ns % 1000000000);
    if (s.tv_nsec < 0) {
      s.tv_nsec += 1000000000;
      s.tv_sec -= 1;
    }
    return s;
  };
  struct timespec times[2] = {ts(atime), ts(mtime)};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return Errno("chtimes", path);
  return Error();
}

Error Chmod(const File& f, uint32_t mode) {
  if (::fchmod(f.fd(), static_cast<mode_t>(mode)) != 0) return Errno("chmod", f.name());
  return Error();
}

Result<std::string> ReadFileString(const std::string& path) {
  auto f = File::OpenRead(path);
  if (!f) return f.error();
  auto data = ReadAll(*f);
  if (!data) return data.error();
  return std::string(data->begin(), data->end());
}

Error WriteFileString(const std::string& path, std::string_view data, uint32_t mode) {
  auto f = File::Open(path, File::kWrite | File::kCreate | File::kTruncate, mode);
  if (!f) return f.error();
  if (Error err = WriteAll(*f, AsBytes(data))) return err;
  return f->Close();
}

namespace {

// A pattern names a file, not a place: a separator in it would create the
// file somewhere the caller did not choose.
Error CheckPattern(std::string_view op, const std::string& pattern) {
  if (pattern.find('/') == std::string::npos) return Error();
  return Error::Typed(std::string(op) + " " + pattern + ": pattern contains path separator", SysErrno{EINVAL});
}

}  // namespace

Result<File> CreateTemp(const std::string& dir, const std::string& pattern) {
  if (Error err = CheckPattern("createtemp", pattern)) return err;
  std::string d = dir.empty() ? TempDir() : dir;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = PathJoin(d, RandomName(pattern));
    auto f = File::Open(path, File::kRead | File::kWrite | File::kCreate | File::kExclusive, 0600);
    if (f || !IsExist(f.error())) return f;
  }
  return SysError("createtemp", PathJoin(d, pattern), EEXIST);
}

Result<File> CreateUnnamedTemp(const std::string& dir, const std::string& pattern) {
  if (Error err = CheckPattern("createtemp", pattern)) return err;
  const std::string d = dir.empty() ? TempDir() : dir;
  const std::string label = PathJoin(d, pattern);
#ifdef O_TMPFILE
  int fd;
  do {
    fd = ::open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return File(fd, label);
  // Kernels or file systems without unnamed files say so in one of these
  // ways; anything else (a missing directory, no permission) is the answer.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Errno("open", d);
#endif
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const std::string path = PathJoin(d, RandomName(pattern));
    int tfd;
    do {
      tfd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (tfd < 0 && errno == EINTR);
    if (tfd < 0 && errno == EEXIST) continue;
    if (tfd < 0) return Errno("open", path);
    File f(tfd, label);
    // A name already gone was removed by a sweep of the names that killed
    // makers left: the file is unnamed all the same.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int e = errno;
      f = File();  // close before trying once more to leave nothing behind
      (void)::unlink(path.c_str());
      return SysError("remove", path, e);
    }
    return f;
  }
  return SysError("createtemp", label, EEXIST);
}

Result<std::string> MkdirTemp(const std::string& dir, const std::string& pattern) {
  if (Error err = CheckPattern("mkdirtemp", pattern)) return err;
  std::string d = dir.empty() ? TempDir() : dir;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = PathJoin(d, RandomName(pattern));
    Error err = Mkdir(path, 0700);
    if (!err) return path;
    if (!IsExist(err)) return err;
  }
  return SysError("mkdirtemp", PathJoin(d, pattern), EEXIST);
}

std::string TempDir() {
  std::string t = Getenv("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

Error NotDirectoryError(std::string_view op, std::string_view path) { return SysError(op, path, ENOTDIR); }

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

namespace {

Error writeFD(int fd, const char* name, std::string_view s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("write", name, errno);
    if (n == 0) return SysError("write", name, EIO);
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace

Error WriteStdout(std::string_view s) { return writeFD(1, "/dev/stdout", s); }
Error WriteStderr(std::string_view s) { return writeFD(2, "/dev/stderr", s); }

}  // namespace base
