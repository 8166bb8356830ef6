// Files as RAII handles, and the file-system services the system uses. The
// services sit behind this one header; fs_posix.cpp implements them for
// POSIX systems, so another platform is one more file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/sys_time.h"

namespace base {

struct FileStat {
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;
  SysTime mtime{};
  uint64_t dev = 0;  // with ino, which file this is
  uint64_t ino = 0;
};

// An open file. Move-only; closes on destruction (errors then ignored).
//
// Close may come from another thread while a Read is in progress (and only
// then; no other calls may overlap Close): the Read returns at once with
// EBADF, also from a pipe, FIFO or socket that has no data, and the
// descriptor is released only after the Read has left it, so a reader never
// sees a number the system has handed out again. (A Read stuck in the kernel
// on a hung mount cannot be woken; Close then returns at once and leaves the
// release to that Read.)
class File final : public ReadCloser, public Writer, public ReaderAt {
 public:
  File();
  File(int fd, std::string name);
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  enum Flags : int {
    kRead = 1,
    kWrite = 2,
    kCreate = 4,     // create if missing
    kExclusive = 8,  // with kCreate: fail if it exists
    kTruncate = 16,
    kAppend = 32,
  };
  static Result<File> Open(const std::string& path, int flags, uint32_t mode = 0644);
  static Result<File> OpenRead(const std::string& path) { return Open(path, kRead); }
  // Opens an existing regular file for reading, for paths that anyone could
  // have put something else at. Opening never waits (a FIFO without a writer
  // would block it for ever, beyond the reach of cancellation), and what is
  // not a regular file once open (a FIFO, a device such as /dev/zero, a
  // directory) is refused: "open <path>: " and ErrNotRegular.
  static Result<File> OpenRegular(const std::string& path);

  IOResult Read(Bytes p) override;
  IOResult Write(ConstBytes p) override;
  IOResult ReadAt(Bytes p, int64_t off) override;
  IOResult WriteAt(ConstBytes p, int64_t off);
  Result<int64_t> Seek(int64_t off, int whence);
  Error Sync();
  // Starts writing [off, off+len) back to the device without waiting, so
  // that a later Sync of a large file has little left to do (a no-op where
  // the platform has no such call).
  Error StartWriteback(int64_t off, int64_t len);
  Error Truncate(int64_t size);
  Result<FileStat> Stat() const;
  Error Close() override;
  bool CloseInterruptsRead() const override { return true; }

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  // What Read and Close share; fd_ changes under its lock (the other calls
  // may not overlap Close, so they read fd_ as it stands).
  struct Reads;

  int fd_ = -1;
  std::string name_;
  std::unique_ptr<Reads> reads_;  // null in a default or moved-from File
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

Result<FileStat> Stat(const std::string& path);
Result<FileStat> Lstat(const std::string& path);  // does not follow a final symlink
Result<std::string> Abs(const std::string& path);
Result<std::vector<DirEntry>> ReadDir(const std::string& path);  // sorted by name
Error Mkdir(const std::string& path, uint32_t mode = 0755);
Error Remove(const std::string& path);  // file or empty directory
// Removes path and everything under it, symlinks not followed; success when
// missing. Removes what it can and returns the first failure.
Error RemoveAll(const std::string& path);
Error Rename(const std::string& from, const std::string& to);
// Creates `to` as a second name of `from`; fails (EEXIST) when `to` exists.
Error Link(const std::string& from, const std::string& to);
// Creates `to` as a second name of the open file `f`, whatever name `f` was
// opened by now points to; fails (EEXIST) when `to` exists.
Error LinkFile(const File& f, const std::string& to);
// Flushes a directory's entries to stable storage.
Error SyncDir(const std::string& path);
Error Chtimes(const std::string& path, SysTime atime, SysTime mtime);
// Sets an open file's permission bits (on Windows only whether it is
// read-only: without the owner's write bit).
Error Chmod(const File& f, uint32_t mode);
Result<std::string> ReadFileString(const std::string& path);
Error WriteFileString(const std::string& path, std::string_view data, uint32_t mode = 0644);

// Creates a new file exclusively, mode 0600, in `dir` (TempDir() when empty)
// named by `pattern` with its last '*' replaced by random characters (or
// random characters appended); a pattern with a '/' is refused.
Result<File> CreateTemp(const std::string& dir, const std::string& pattern);
// Creates a new file, mode 0600, in `dir` (TempDir() when empty) that has no
// name in the file system: it lives exactly as long as its handle, so nothing
// is left behind whatever ends the process, SIGKILL included. Where the
// platform cannot create a file without a name, one made from `pattern` (as
// for CreateTemp) is removed right after the exclusive creation (another
// process may remove that name first: the creation still succeeds, so a
// directory's owner may remove every such name it sees). name() is
// the directory joined with `pattern`, for messages only: nothing can be
// opened or removed by it.
Result<File> CreateUnnamedTemp(const std::string& dir, const std::string& pattern);
// The same for a directory, mode 0700; returns its path.
Result<std::string> MkdirTemp(const std::string& dir, const std::string& pattern);
// The system's temporary directory: TMPDIR, or /tmp (on Windows
// GetTempPath's: TMP, TEMP, the user's profile).
std::string TempDir();
// The value of an environment variable, or "" when unset.
std::string Getenv(const char* name);

// The platform's error for a path that exists but is not a directory where
// one is needed: ENOTDIR (on Windows ERROR_PATH_NOT_FOUND, code 3).
Error NotDirectoryError(std::string_view op, std::string_view path);

// Path helpers with slash-separated semantics. On Windows a path that starts
// with a drive ("C:") or two separators (UNC) is a local path of the system:
// backslashes separate too, and cleaning such a path gives backslashes
// ("C:\replicas\main" joined with "pgf" is "C:\replicas\main\pgf").
// Joins with a slash and cleans; an empty part is left out ("" when both are).
std::string PathJoin(std::string_view a, std::string_view b);
std::string PathDir(std::string_view p);
std::string PathBase(std::string_view p);
// Lexical clean: collapses "//", ".", and ".." where possible; "" becomes ".".
std::string PathClean(std::string_view p);

// Writes s in full to standard output / standard error (interrupted writes
// retried). The error names "/dev/stdout" or "/dev/stderr".
Error WriteStdout(std::string_view s);
Error WriteStderr(std::string_view s);

// Writes a file front to back and starts the device writing it back every
// few MiB, so that the Sync that makes a large file durable finds most of it
// on disk already instead of all of it waiting.
class WritebackWriter final : public Writer {
 public:
  explicit WritebackWriter(File& f) : f_(f) {}
  IOResult Write(ConstBytes p) override {
    IOResult r = f_.Write(p);
    n_ += static_cast<int64_t>(r.n);
    if (n_ - started_ >= kWritebackEvery) {
      (void)f_.StartWriteback(started_, n_ - started_);  // advisory: the final Sync is what counts
      started_ = n_;
    }
    return r;
  }

 private:
  static constexpr int64_t kWritebackEvery = 8 << 20;
  File& f_;
  int64_t n_ = 0, started_ = 0;
};

}  // namespace base
