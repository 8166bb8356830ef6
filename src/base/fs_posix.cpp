// POSIX implementation of the file-system services.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>

#include "base/file.h"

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
  fs.mtime = SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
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

File::File(File&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    name_ = std::move(o.name_);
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

IOResult File::Read(Bytes p) {
  if (fd_ < 0) return {0, SysError("read", name_, EBADF)};
  if (p.empty()) return {};
  for (;;) {
    ssize_t n = ::read(fd_, p.data(), p.size());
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
    ssize_t n =
        ::pwrite(fd_, p.data() + done, p.size() - done, static_cast<off_t>(off + static_cast<int64_t>(done)));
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
  if (fd_ < 0) return SysError("close", name_, EBADF);
  int fd = fd_;
  fd_ = -1;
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

Error SyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return SysError("sync", path, e);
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

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace base
