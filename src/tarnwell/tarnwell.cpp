#include "tarnwell/tarnwell.h"

#include <string>

#include "base/file.h"
#include "base/format.h"

namespace tarnwell {

const base::Error ErrStopIter = base::Error::New("stop iterator");
const base::Error ErrPGFMissing = base::Error::New("pgf file missing");
const base::Error ErrPGFCorrupted = base::Error::New("pgf file corrupted");
const base::Error ErrChecksumMismatch = base::Error::New("invalid replica, checksum mismatch");

// PathJoin skips an empty root, so "" and "." both put the levels at pgf/<n>.
std::string PGFLevelDir(const std::string& root, int level) {
  return base::PathJoin(base::PathJoin(root, "pgf"), std::to_string(level));
}

std::string PGFFilePath(const std::string& root, int level, pgf::TXID minTXID, pgf::TXID maxTXID) {
  return base::PathJoin(PGFLevelDir(root, level), pgf::FormatFilename(minTXID, maxTXID));
}

namespace {

// Operator advice, kept next to the rules that choose it.
constexpr const char* kHintMissing =
    "PGF file is missing. This can happen after VACUUM, manual checkpoint, or state corruption. "
    "Run 'tarnwell reset <db>' or delete the .sqlite-tarnwell directory and restart.";
constexpr const char* kHintCorrupted =
    "PGF file is corrupted. Delete the .sqlite-tarnwell directory and restart to recover from replica.";

bool isMissing(const base::Error& err) { return base::IsNotExist(err) || base::Is(err, ErrPGFMissing); }

bool isCorrupted(const base::Error& err) {
  return base::Is(err, ErrPGFCorrupted) || base::Is(err, ErrChecksumMismatch);
}

std::string hintFor(const base::Error& err) {
  if (isMissing(err)) return kHintMissing;
  if (isCorrupted(err)) return kHintCorrupted;
  return "";
}

}  // namespace

std::string PGFError::Message() const {
  if (Path.empty()) return base::Format("%s pgf file: %s", Op, Err.message());
  return base::Format("%s pgf file %s: %s", Op, Path, Err.message());
}

bool PGFError::IsAutoRecoverable() const { return isMissing(Err) || isCorrupted(Err); }

base::Error NewPGFError(const std::string& op, const std::string& path, int level, uint64_t minTXID, uint64_t maxTXID,
                        const base::Error& err) {
  PGFError e{op, path, level, minTXID, maxTXID, err, hintFor(err)};
  std::string msg = e.Message();
  return base::Error::Typed(std::move(msg), std::move(e), {err});
}

}  // namespace tarnwell
