#include "file/legacy_names.h"

#include <algorithm>

namespace tarnwell::file {

namespace {

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Eight lower-case hex digits as a number; false when s is anything else.
bool parseHex8(std::string_view s, int64_t& out) {
  if (s.size() != 8 || !isLowerHex(s)) return false;
  int64_t v = 0;
  for (char c : s) v = v * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
  out = v;
  return true;
}

}  // namespace

bool isGenerationName(std::string_view name) { return name.size() == 16 && isLowerHex(name); }

bool parseSnapshotName(std::string_view name, int64_t& index) {
  constexpr std::string_view kSuffix = ".snapshot.lz4";
  if (name.size() != 8 + kSuffix.size() || !name.ends_with(kSuffix)) return false;
  return parseHex8(name.substr(0, 8), index);
}

bool parseWALSegmentName(std::string_view name, int64_t& index, int64_t& offset) {
  constexpr std::string_view kSuffix = ".wal.lz4";
  if (name.size() != 17 + kSuffix.size() || !name.ends_with(kSuffix) || name[8] != '_') return false;
  return parseHex8(name.substr(0, 8), index) && parseHex8(name.substr(9, 8), offset);
}

}  // namespace tarnwell::file
