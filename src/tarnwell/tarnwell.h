// Shared constants, named errors and the replica layout of the tarnwell library.
#pragma once

#include <string>

#include "base/error.h"
#include "pgf/pgf.h"

namespace tarnwell {

// The replica level that holds only snapshots.
inline constexpr int SnapshotLevel = 9;

extern const base::Error ErrStopIter;          // "stop iterator"
extern const base::Error ErrPGFMissing;        // "pgf file missing"
extern const base::Error ErrPGFCorrupted;      // "pgf file corrupted"
extern const base::Error ErrChecksumMismatch;  // "invalid replica, checksum mismatch"

// root/pgf/<level>, cleaned as a slash-separated path.
std::string PGFLevelDir(const std::string& root, int level);
// root/pgf/<level>/<min>-<max>.pgf, cleaned.
std::string PGFFilePath(const std::string& root, int level, pgf::TXID minTXID, pgf::TXID maxTXID);

// A failed operation on one replica file. Carried as the payload of a
// base::Error; find it with base::As<PGFError>.
struct PGFError {
  std::string Op;
  std::string Path;
  int Level = 0;
  uint64_t MinTXID = 0;
  uint64_t MaxTXID = 0;
  base::Error Err;
  std::string Hint;

  std::string Message() const;
  const base::Error& Unwrap() const { return Err; }
  bool IsAutoRecoverable() const;
};
// Builds the error (message from PGFError::Message, cause `err`, hint chosen
// from the cause).
base::Error NewPGFError(const std::string& op, const std::string& path, int level, uint64_t minTXID, uint64_t maxTXID,
                        const base::Error& err);

}  // namespace tarnwell
