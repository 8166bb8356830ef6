// Small helpers the recovery tests share: names of replica files as the
// tests print them, and what a directory or file holds.
#pragma once

#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "pgf/pgf.h"
#include "tarnwell/recovery/recovery_report.h"

namespace tarnwell::recoverytest {

// "level:min-max", TXIDs in decimal.
inline std::string Name(int level, pgf::TXID min, pgf::TXID max) { return base::Format("%d:%d-%d", level, min, max); }
inline std::string Name(const RecoveryObject& o) {
  return Name(o.Level, *pgf::ParseTXID(o.MinTXID), *pgf::ParseTXID(o.MaxTXID));
}

// The names in a directory; empty when it cannot be read.
inline std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = base::ReadDir(dir);
  if (entries) {
    for (const auto& e : *entries) out.push_back(e.name);
  }
  return out;
}

// A file's contents, or a note that it could not be read.
inline std::string Slurp(const std::string& path) {
  auto s = base::ReadFileString(path);
  return s ? *s : "<unreadable: " + s.error().message() + ">";
}

}  // namespace tarnwell::recoverytest
