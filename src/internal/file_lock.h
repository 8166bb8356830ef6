// Database file locks that exclude SQLite connections in other processes.
//
// LockFileExclusive takes exclusive byte-range locks on SQLite's pending byte
// (0x40000000) and on its shared range (0x40000002, 510 bytes), waiting until
// both are granted: while they are held no connection can begin reading or
// writing (it gets SQLITE_BUSY), and existing readers are waited out first.
// A connection to a database in WAL mode keeps its shared lock for as long as
// it is open, so there the wait lasts until every connection has closed.
// UnlockFile releases both.
//
// The locks must be of the kind SQLite itself uses on the platform: classic
// POSIX record locks (fcntl F_SETLKW) on POSIX systems, LockFileEx on
// Windows. Record locks belong to the process, not to the handle: any other
// descriptor of the same file that this process closes drops them, and they
// never exclude other threads of this process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace tarnwell::internal {

// SQLite's locking protocol bytes.
inline constexpr int64_t kSQLitePendingByte = 0x40000000;
inline constexpr int64_t kSQLiteSharedFirst = kSQLitePendingByte + 2;
inline constexpr int64_t kSQLiteSharedSize = 510;

// `f` must be open for writing: exclusive record locks need it.
base::Error LockFileExclusive(base::File& f);
// Releases both ranges, always; reports the first failure.
base::Error UnlockFile(base::File& f);

// The platform layer: one file per platform implements these.
// Takes an exclusive lock on [off, off+len) of f, blocking until granted.
base::Error LockRangeExclusive(base::File& f, int64_t off, int64_t len);
// Releases a lock on [off, off+len) of f.
base::Error UnlockRange(base::File& f, int64_t off, int64_t len);

}  // namespace tarnwell::internal

namespace tarnwell::internal {

// Record locks of the kind SQLite takes, set or changed on [off, off+len)
// without waiting: they merge with the locks this process's own SQLite
// connections hold on the same bytes (a shared lock made exclusive and
// back again is one lock throughout). Fails with EAGAIN or EACCES
// (IsLockConflict) while another process holds a conflicting lock. An
// exclusive lock needs `f` open for writing.
enum class RangeLock { kShared, kExclusive, kNone };
base::Error TrySetRange(base::File& f, int64_t off, int64_t len, RangeLock kind);
bool IsLockConflict(const base::Error& err);
// Whether any lock on [off, off+len) would keep an exclusive lock out,
// this process's own record locks included (which a record lock probe
// cannot see). True where the platform cannot tell.
base::Result<bool> RangeLockedByAnyone(base::File& f, int64_t off, int64_t len);

// An advisory lock on the whole of `f` that only cooperating processes see
// (it does not interfere with SQLite's record locks): taken without waiting,
// held until UnlockAdvisory or until `f` is closed. Fails with EWOULDBLOCK
// when another open file holds it, in this process or another.
base::Error TryLockAdvisory(base::File& f);
base::Error UnlockAdvisory(base::File& f);
// Marks a lock taken with TryLockAdvisory as held, for AdvisoryLockHeld to
// see: a record lock on the file's first byte, released with `f`'s closing.
base::Error MarkAdvisoryLockHeld(base::File& f);
// Whether a process holds a lock marked with MarkAdvisoryLockHeld on the
// file at `path` (false when there is no such file). It only tests the
// mark and takes nothing, so a TryLockAdvisory at the same moment is never
// refused because of it.
base::Result<bool> AdvisoryLockHeld(const std::string& path);

// Temporary files that a process killed while writing them leaves behind.
// Their makers hold each one under TryLockAdvisory from just after creating
// it until it is gone; RemoveAbandonedTemps removes the regular files in
// `dir` named prefix...suffix that no process holds and that have not been
// written for `idle` (the moment between creation and lock). Best effort:
// what cannot be examined or removed stays.
void RemoveAbandonedTemps(const std::string& dir, std::string_view prefix, std::string_view suffix,
                          std::chrono::nanoseconds idle);

}  // namespace tarnwell::internal
