// TXID runs and files as the subcommands print them: runs as "a-b" or a
// single TXID, in text lists and as JSON objects; files by level, TXID range
// and size; times at a fixed width.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "objstore/rfc3339.h"
#include "pgf/pgf.h"
#include "tarnwell/replica/replica_summary.h"

namespace tarnwell::cmd {

inline std::string SpanText(const TXIDSpan& s) {
  if (s.Min == s.Max) return pgf::TXIDString(s.Min);
  return pgf::TXIDString(s.Min) + "-" + pgf::TXIDString(s.Max);
}

// "a-b, c, d-e", or "none".
inline std::string SpansText(const std::vector<TXIDSpan>& spans) {
  if (spans.empty()) return "none";
  std::string out;
  for (const TXIDSpan& s : spans) {
    if (!out.empty()) out += ", ";
    out += SpanText(s);
  }
  return out;
}

// "level 1 0000000000000001-00000000000000ff (123456 bytes)".
inline std::string FileText(const pgf::FileInfo& f) {
  return base::Format("level %d %s-%s (%d bytes)", f.Level, pgf::TXIDString(f.MinTXID), pgf::TXIDString(f.MaxTXID),
                      f.Size);
}

// A time in UTC with milliseconds, always the same width
// ("2027-01-04T21:48:22.120Z"), so that columns of times line up; "-" for
// a time the store did not give.
inline std::string TimeText(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return "-";
  std::string s = objstore::FormatRFC3339Millis(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  const size_t dot = s.find('.');
  if (dot == std::string::npos) return s.insert(s.size() - 1, ".000");
  return s.insert(s.size() - 1, std::string(4 - (s.size() - 1 - dot), '0'));
}

inline void WriteSpansJSON(base::JsonWriter& w, const std::vector<TXIDSpan>& spans) {
  w.BeginArray();
  for (const TXIDSpan& s : spans) {
    w.BeginObject().Key("min_txid").String(pgf::TXIDString(s.Min)).Key("max_txid").String(pgf::TXIDString(s.Max));
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace tarnwell::cmd
