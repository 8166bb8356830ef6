// Windows implementation of the file-system services: the wide (UTF-16)
// Win32 API, handles opened with every sharing mode so that a file can be
// renamed or removed while open, as on POSIX systems.
//
// A File keeps its HANDLE in fd_ (HandleToLong: handles carry 32 significant
// bits). Reads and writes of files on disk are positional, at an offset the
// File keeps itself, so that ReadAt on one thread never moves the position a
// Write on another goes on from. Pipes and consoles are read and written as
// streams; a Close from another thread cancels a Read blocked in one.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <random>
#include <utility>

#include "base/file.h"
#include "base/scope_guard.h"
#include "base/thread_annotations.h"
#include "base/win32.h"

namespace base {

using win32::LastError;
using win32::PathW;
using win32::WinError;

namespace {

HANDLE toHandle(int fd) { return LongToHandle(fd); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kMaxIO = 1u << 30;

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDelta = 116444736000000000LL;

SysTime fromFiletime(const FILETIME& ft) {
  const int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - kEpochDelta;
  return SysTimeFromUnix(t / 10000000, (t % 10000000) * 100);
}

FILETIME toFiletime(SysTime t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const uint64_t v = static_cast<uint64_t>(ns / 100 + kEpochDelta);
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

FileStat fromInfo(const BY_HANDLE_FILE_INFORMATION& info) {
  FileStat fs;
  fs.size = static_cast<int64_t>(static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
  fs.is_symlink = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  fs.is_dir = !fs.is_symlink && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  fs.is_regular = !fs.is_symlink && !fs.is_dir;
  fs.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (fs.is_dir) fs.mode |= 0111;
  fs.mtime = fromFiletime(info.ftLastWriteTime);
  fs.dev = info.dwVolumeSerialNumber;
  fs.ino = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  return fs;
}

Result<FileStat> statHandle(HANDLE h, std::string_view op, std::string_view path) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return LastError(op, path);
  FileStat fs = fromInfo(info);
  if (fs.is_regular && ::GetFileType(h) != FILE_TYPE_DISK) fs.is_regular = false;
  return fs;
}

Result<FileStat> statPath(const std::string& path, bool follow, std::string_view op) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h =
      ::CreateFileW(PathW(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError(op, path);
  ScopeGuard close([h] { ::CloseHandle(h); });
  return statHandle(h, op, path);
}

OVERLAPPED at(int64_t off) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(off));
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(off) >> 32);
  return ov;
}

std::string RandomName(const std::string& pattern) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string rnd = std::to_string(rng());
  size_t star = pattern.rfind('*');
  if (star == std::string::npos) return pattern + rnd;
  return pattern.substr(0, star) + rnd + pattern.substr(star + 1);
}

}  // namespace

// What a Read in progress shares with a Close from another thread, and the
// position that Read, Write and Seek of a file on disk go on from.
struct File::Reads {
  enum class Kind { kUnknown, kDisk, kStream };

  Mutex mu;
  int active GUARDED_BY(mu) = 0;           // Reads between taking fd_ and leaving it
  HANDLE orphan GUARDED_BY(mu) = nullptr;  // closed while Reads were active
  Kind kind GUARDED_BY(mu) = Kind::kUnknown;
  std::atomic<int64_t> pos{0};
  bool append = false;
};

File::File() = default;

File::File(int fd, std::string name) : fd_(fd), name_(std::move(name)), reads_(std::make_unique<Reads>()) {}

File::File(File&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)), reads_(std::move(o.reads_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::CloseHandle(toHandle(fd_));
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    reads_ = std::move(o.reads_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::CloseHandle(toHandle(fd_));
}

namespace {

Result<HANDLE> openHandle(const std::string& path, int flags, DWORD attrs) {
  DWORD access = 0;
  if (flags & File::kRead || !(flags & File::kWrite)) access |= GENERIC_READ;
  if (flags & File::kWrite) access |= GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  if ((flags & File::kCreate) && (flags & File::kExclusive)) {
    disposition = CREATE_NEW;
  } else if ((flags & File::kCreate) && (flags & File::kTruncate)) {
    disposition = CREATE_ALWAYS;
  } else if (flags & File::kCreate) {
    disposition = OPEN_ALWAYS;
  } else if (flags & File::kTruncate) {
    disposition = TRUNCATE_EXISTING;
  }
  // Directories open only with backup semantics; a directory opened so is
  // refused by the calls that need a file.
  HANDLE h = ::CreateFileW(PathW(path).c_str(), access, kShareAll, nullptr, disposition,
                           attrs | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError("open", path);
  return h;
}

}  // namespace

Result<File> File::Open(const std::string& path, int flags, uint32_t mode) {
  const DWORD attrs = (flags & kCreate) && !(mode & 0200) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  auto h = openHandle(path, flags, attrs);
  if (!h) return h.error();
  File f(HandleToLong(*h), path);
  f.reads_->append = (flags & kAppend) != 0;
  return f;
}

Result<File> File::OpenRegular(const std::string& path) {
  auto f = Open(path, kRead);
  if (!f) return f.error();
  auto st = f->Stat();
  if (!st) return st.error();
  if (!st->is_regular) return Wrap(ErrNotRegular, "open " + path);
  return f;
}

IOResult File::Read(Bytes p) {
  if (!reads_) return {0, WinError("read", name_, ERROR_INVALID_HANDLE)};
  Reads& r = *reads_;
  HANDLE h;
  Reads::Kind kind;
  {
    MutexLock lk(r.mu);
    if (fd_ < 0) return {0, WinError("read", name_, ERROR_INVALID_HANDLE)};
    if (p.empty()) return {};
    h = toHandle(fd_);
    ++r.active;
    if (r.kind == Reads::Kind::kUnknown) {
      r.kind = ::GetFileType(h) == FILE_TYPE_DISK ? Reads::Kind::kDisk : Reads::Kind::kStream;
    }
    kind = r.kind;
  }
  ScopeGuard leave([&] {
    HANDLE orphan = nullptr;
    {
      MutexLock lk(r.mu);
      if (--r.active == 0) orphan = std::exchange(r.orphan, nullptr);
    }
    if (orphan) ::CloseHandle(orphan);
  });

  const DWORD want = static_cast<DWORD>(std::min<size_t>(p.size(), kMaxIO));
  DWORD n = 0;
  if (kind == Reads::Kind::kDisk) {
    OVERLAPPED ov = at(r.pos.load());
    if (!::ReadFile(h, p.data(), want, &n, &ov)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_HANDLE_EOF) return {0, ErrEOF};
      return {0, WinError("read", name_, e)};
    }
    r.pos += n;
  } else if (!::ReadFile(h, p.data(), want, &n, nullptr)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return {0, ErrEOF};
    if (e == ERROR_OPERATION_ABORTED) return {0, WinError("read", name_, ERROR_INVALID_HANDLE)};  // closed
    return {0, WinError("read", name_, e)};
  }
  if (n == 0) return {0, ErrEOF};
  return {static_cast<size_t>(n), Error()};
}

IOResult File::Write(ConstBytes p) {
  if (fd_ < 0 || !reads_) return {0, WinError("write", name_, ERROR_INVALID_HANDLE)};
  HANDLE h = toHandle(fd_);
  const bool disk = ::GetFileType(h) == FILE_TYPE_DISK;
  if (disk && reads_->append) {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(h, &size)) return {0, LastError("write", name_)};
    reads_->pos = size.QuadPart;
  }
  size_t done = 0;
  while (done < p.size()) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(p.size() - done, kMaxIO));
    DWORD n = 0;
    BOOL ok;
    if (disk) {
      OVERLAPPED ov = at(reads_->pos.load());
      ok = ::WriteFile(h, p.data() + done, want, &n, &ov);
      if (ok) reads_->pos += n;
    } else {
      ok = ::WriteFile(h, p.data() + done, want, &n, nullptr);
    }
    if (!ok) return {done, LastError("write", name_)};
    if (n == 0) return {done, ErrShortWrite};
    done += n;
  }
  return {done, Error()};
}

IOResult File::ReadAt(Bytes p, int64_t off) {
  HANDLE h = toHandle(fd_);
  size_t done = 0;
  while (done < p.size()) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(p.size() - done, kMaxIO));
    OVERLAPPED ov = at(off + static_cast<int64_t>(done));
    DWORD n = 0;
    if (!::ReadFile(h, p.data() + done, want, &n, &ov)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_HANDLE_EOF) return {done, ErrEOF};
      return {done, WinError("read", name_, e)};
    }
    if (n == 0) return {done, ErrEOF};
    done += n;
  }
  return {done, Error()};
}

IOResult File::WriteAt(ConstBytes p, int64_t off) {
  HANDLE h = toHandle(fd_);
  size_t done = 0;
  while (done < p.size()) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(p.size() - done, kMaxIO));
    OVERLAPPED ov = at(off + static_cast<int64_t>(done));
    DWORD n = 0;
    if (!::WriteFile(h, p.data() + done, want, &n, &ov)) return {done, LastError("write", name_)};
    if (n == 0) return {done, ErrShortWrite};
    done += n;
  }
  return {done, Error()};
}

Result<int64_t> File::Seek(int64_t off, int whence) {
  if (fd_ < 0 || !reads_) return WinError("seek", name_, ERROR_INVALID_HANDLE);
  int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = reads_->pos.load();
  } else if (whence == SEEK_END) {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(toHandle(fd_), &size)) return LastError("seek", name_);
    base = size.QuadPart;
  }
  if (base + off < 0) return WinError("seek", name_, ERROR_NEGATIVE_SEEK);
  reads_->pos = base + off;
  return base + off;
}

Error File::Sync() {
  if (!::FlushFileBuffers(toHandle(fd_))) return LastError("sync", name_);
  return Error();
}

Error File::StartWriteback(int64_t, int64_t) { return Error(); }

Error File::Truncate(int64_t size) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(toHandle(fd_), FileEndOfFileInfo, &info, sizeof info)) {
    return LastError("truncate", name_);
  }
  return Error();
}

Result<FileStat> File::Stat() const { return statHandle(toHandle(fd_), "stat", name_); }

Error File::Close() {
  if (!reads_) return WinError("close", name_, ERROR_INVALID_HANDLE);
  HANDLE h;
  {
    MutexLock lk(reads_->mu);
    if (fd_ < 0) return WinError("close", name_, ERROR_INVALID_HANDLE);
    h = toHandle(std::exchange(fd_, -1));
    if (reads_->active > 0) {
      // A Read on another thread is inside the handle: cancel what it waits
      // for and let it close the handle on its way out.
      reads_->orphan = h;
      (void)::CancelIoEx(h, nullptr);
      return Error();
    }
  }
  if (!::CloseHandle(h)) return LastError("close", name_);
  return Error();
}

Result<FileStat> Stat(const std::string& path) { return statPath(path, true, "stat"); }

Result<FileStat> Lstat(const std::string& path) { return statPath(path, false, "lstat"); }

Result<std::string> Abs(const std::string& path) {
  const std::wstring w = win32::Widen(path.empty() ? "." : path);
  const DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return LastError("abs", path);
  std::wstring out(n, L'\0');
  const DWORD got = ::GetFullPathNameW(w.c_str(), n, out.data(), nullptr);
  if (got == 0 || got >= n) return LastError("abs", path);
  out.resize(got);
  return PathClean(win32::Narrow(out));
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  WIN32_FIND_DATAW fd;
  HANDLE h =
      ::FindFirstFileExW(PathW(PathJoin(path, "*")).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    // A file where the directory should be: systems differ on what the
    // search says (path not found, invalid name), and "not found" would
    // pass for a missing directory. The file is not a directory.
    const DWORD attrs = ::GetFileAttributesW(PathW(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return WinError("open", path, ERROR_DIRECTORY);
    }
    // An empty directory still lists "." and ".."; no match means no
    // directory.
    return WinError("open", path, e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e);
  }
  ScopeGuard close([h] { ::FindClose(h); });
  std::vector<DirEntry> out;
  for (;;) {
    std::string name = win32::Narrow(fd.cFileName);
    if (name != "." && name != "..") {
      const bool dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                       (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
      out.push_back({std::move(name), dir});
    }
    if (!::FindNextFileW(h, &fd)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_NO_MORE_FILES) break;
      return WinError("readdirent", path, e);
    }
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Error Mkdir(const std::string& path, uint32_t) {
  if (!::CreateDirectoryW(PathW(path).c_str(), nullptr)) return LastError("mkdir", path);
  return Error();
}

Error Remove(const std::string& path) {
  const std::wstring w = PathW(path);
  if (::DeleteFileW(w.c_str())) return Error();
  const DWORD e = ::GetLastError();
  if (::RemoveDirectoryW(w.c_str())) return Error();
  const DWORD e2 = ::GetLastError();
  // DeleteFile of a directory is refused as access denied; the directory's
  // own reason (not empty, ...) is then the one that matters.
  const DWORD attrs = ::GetFileAttributesW(w.c_str());
  const bool dir = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
  return WinError("remove", path, dir ? e2 : e);
}

Error RemoveAll(const std::string& path) {
  if (path == "." || (path.size() >= 2 && (path.ends_with("/.") || path.ends_with("\\.")))) {
    return WinError("RemoveAll", path, ERROR_INVALID_PARAMETER);
  }
  auto st = Lstat(path);
  if (!st) return IsNotExist(st.error()) ? Error() : st.error();
  Error first;
  if (st->is_dir) {
    auto entries = ReadDir(path);
    if (!entries && !IsNotExist(entries.error())) return entries.error();
    if (entries) {
      for (const auto& e : *entries) {
        Error err = RemoveAll(PathJoin(path, e.name));
        if (err && !first) first = err;
      }
    }
  }
  Error err = Remove(path);
  if (err && !IsNotExist(err) && !first) first = err;
  return first;
}

Error Rename(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(PathW(from).c_str(), PathW(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return LastError("rename", from + " " + to);
  }
  return Error();
}

Error Link(const std::string& from, const std::string& to) {
  if (!::CreateHardLinkW(PathW(to).c_str(), PathW(from).c_str(), nullptr)) return LastError("link", from + " " + to);
  return Error();
}

Error LinkFile(const File& f, const std::string& to) {
  // The file's name as it stands now, whatever it was opened by.
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(toHandle(f.fd()), self.data(), static_cast<DWORD>(self.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      self = PathW(f.name());
      break;
    }
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(n + 1);
  }
  if (!::CreateHardLinkW(PathW(to).c_str(), self.c_str(), nullptr)) return LastError("link", f.name() + " " + to);
  return Error();
}

Error SyncDir(const std::string& path) {
  HANDLE h = ::CreateFileW(PathW(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    if (e != ERROR_ACCESS_DENIED) return WinError("open", path, e);
    // Without write access the directory cannot be flushed by handle; its
    // entries are the file system's journaled metadata. It must exist.
    auto st = Stat(path);
    return st ? Error() : st.error();
  }
  ScopeGuard close([h] { ::CloseHandle(h); });
  if (!::FlushFileBuffers(h)) {
    const DWORD e = ::GetLastError();
    // File systems that cannot flush a directory say so this way.
    if (e != ERROR_INVALID_FUNCTION && e != ERROR_ACCESS_DENIED && e != ERROR_INVALID_PARAMETER) {
      return WinError("sync", path, e);
    }
  }
  return Error();
}

Error Chtimes(const std::string& path, SysTime atime, SysTime mtime) {
  HANDLE h = ::CreateFileW(PathW(path).c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError("chtimes", path);
  ScopeGuard close([h] { ::CloseHandle(h); });
  const FILETIME a = toFiletime(atime), m = toFiletime(mtime);
  if (!::SetFileTime(h, nullptr, &a, &m)) return LastError("chtimes", path);
  return Error();
}

Error Chmod(const File& f, uint32_t mode) {
  FILE_BASIC_INFO info{};
  HANDLE h = toHandle(f.fd());
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) return LastError("chmod", f.name());
  if (mode & 0200) {
    info.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  } else {
    info.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  }
  if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info)) return LastError("chmod", f.name());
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
  if (pattern.find_first_of("/\\") == std::string::npos) return Error();
  return Error::Typed(std::string(op) + " " + pattern + ": pattern contains path separator",
                      SysErrno{EINVAL, ERROR_INVALID_PARAMETER});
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
  return WinError("createtemp", PathJoin(d, pattern), ERROR_FILE_EXISTS);
}

// Windows has no file without a name; a file opened for deletion on close
// loses its name when its last handle goes, however the process ends.
Result<File> CreateUnnamedTemp(const std::string& dir, const std::string& pattern) {
  if (Error err = CheckPattern("createtemp", pattern)) return err;
  const std::string d = dir.empty() ? TempDir() : dir;
  const std::string label = PathJoin(d, pattern);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const std::string path = PathJoin(d, RandomName(pattern));
    auto h = openHandle(path, File::kRead | File::kWrite | File::kCreate | File::kExclusive,
                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
    if (!h && IsExist(h.error())) continue;
    if (!h) return h.error();
    return File(HandleToLong(*h), label);
  }
  return WinError("createtemp", label, ERROR_FILE_EXISTS);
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
  return WinError("mkdirtemp", PathJoin(d, pattern), ERROR_FILE_EXISTS);
}

// GetTempPath: TMP, then TEMP, then USERPROFILE, then the Windows directory.
std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  return PathClean(win32::Narrow(std::wstring_view(buf, n)));
}

std::string Getenv(const char* name) {
  const std::wstring w = win32::Widen(name);
  const DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(w.c_str(), v.data(), n);
  if (got == 0 || got >= n) return "";
  v.resize(got);
  return win32::Narrow(v);
}

Error NotDirectoryError(std::string_view op, std::string_view path) { return WinError(op, path, ERROR_PATH_NOT_FOUND); }

namespace {

Error writeStd(DWORD which, const char* name, std::string_view s) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return WinError("write", name, ERROR_INVALID_HANDLE);
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    DWORD n = 0;
    if (!::WriteFile(h, p, static_cast<DWORD>(std::min<size_t>(left, kMaxIO)), &n, nullptr)) {
      return LastError("write", name);
    }
    if (n == 0) return WinError("write", name, ERROR_WRITE_FAULT);
    p += n;
    left -= n;
  }
  return Error();
}

}  // namespace

Error WriteStdout(std::string_view s) { return writeStd(STD_OUTPUT_HANDLE, "/dev/stdout", s); }
Error WriteStderr(std::string_view s) { return writeStd(STD_ERROR_HANDLE, "/dev/stderr", s); }

}  // namespace base
