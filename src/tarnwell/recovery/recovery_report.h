// The recovery report: filled by the engine as it works and returned on
// every path, so that a caller always learns how far a run got, which files
// it used or rejected and why, and what it produced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace tarnwell {

// One replica file as the report shows it.
struct RecoveryObject {
  int Level = 0;
  std::string MinTXID;
  std::string MaxTXID;
  int64_t Size = 0;
  std::string SHA256;  // accepted files only
  std::string Error;   // rejected files only

  void WriteJSON(base::JsonWriter& w) const;
};

struct RecoveryReport {
  int Version = 1;
  std::string Status = "failed";  // "failed", "validated" or "restored"
  std::string RequestedTXID;
  std::string RecoveredTXID;
  std::vector<RecoveryObject> Sources;
  std::vector<RecoveryObject> Rejected;
  std::vector<uint32_t> ZeroFilledPages;
  std::string Integrity;
  std::string ForeignKeys;
  std::string OutputPath;
  std::string OutputSHA256;

  // Writes the members, in order, into an object the caller has opened.
  void WriteJSONMembers(base::JsonWriter& w) const;
};

}  // namespace tarnwell
