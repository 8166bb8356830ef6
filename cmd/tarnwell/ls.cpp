// tarnwell ls: what a replica holds, file by file, and which transactions a
// recovery can reach.
#include <cstdio>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "cmd/tarnwell/commands.h"
#include "cmd/tarnwell/replica_arg.h"
#include "cmd/tarnwell/spans.h"
#include "tarnwell/replica/replica_summary.h"
#include "tarnwell/replication/history.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell::cmd {

namespace {

std::string createdText(const pgf::FileInfo& f) { return TimeText(f.CreatedAt); }

// The window of restorable states: the earliest and the latest state a
// restore can reach, with the times they were captured.
struct StateWindow {
  bool any = false;
  TXID earliest = 0, latest = 0;
  std::chrono::system_clock::time_point earliestAt{}, latestAt{};
};

StateWindow stateWindow(const ReplicaSummary& s) {
  StateWindow w;
  if (s.Reachable.empty()) return w;
  w.any = true;
  w.earliest = s.Reachable.front().Min;
  w.latest = s.Reachable.back().Max;
  w.earliestAt = StateCreatedAt(s.Files, w.earliest);
  w.latestAt = StateCreatedAt(s.Files, w.latest);
  return w;
}

void writeStateJSON(base::JsonWriter& w, bool any, TXID txid, std::chrono::system_clock::time_point at) {
  if (!any) {
    w.Null();
    return;
  }
  w.BeginObject().Key("txid").String(pgf::TXIDString(txid)).Key("created_at").String(TimeText(at)).EndObject();
}

std::string lsJSON(const ReplicaSummary& s, int level, const std::string& history) {
  base::JsonWriter w;
  w.BeginObject().Key("files").BeginArray();
  for (const auto& f : s.Files) {
    if (level >= 0 && f->Level != level) continue;
    w.BeginObject()
        .Key("level")
        .Int(f->Level)
        .Key("min_txid")
        .String(pgf::TXIDString(f->MinTXID))
        .Key("max_txid")
        .String(pgf::TXIDString(f->MaxTXID))
        .Key("size")
        .Int(f->Size)
        .Key("created_at")
        .String(createdText(*f))
        .EndObject();
  }
  w.EndArray().Key("levels").BeginArray();
  for (const LevelSummary& l : s.Levels) {
    w.BeginObject().Key("level").Int(l.Level).Key("files").Int(l.Files).Key("bytes").Int(l.Bytes).EndObject();
  }
  w.EndArray();
  w.Key("newest_txid").String(pgf::TXIDString(s.NewestTXID));
  w.Key("history").String(history);
  w.Key("reachable");
  WriteSpansJSON(w, s.Reachable);
  w.Key("gaps");
  WriteSpansJSON(w, s.Gaps);
  const StateWindow win = stateWindow(s);
  w.Key("earliest_state");
  writeStateJSON(w, win.any, win.earliest, win.earliestAt);
  w.Key("latest_state");
  writeStateJSON(w, win.any, win.latest, win.latestAt);
  w.EndObject();
  return w.Take() + "\n";
}

std::string lsText(const ReplicaSummary& s, int level, const std::string& history) {
  std::string out = base::Format("%-5s  %-16s  %-16s  %12s  %s\n", "LEVEL", "MIN_TXID", "MAX_TXID", "SIZE", "CREATED");
  for (const auto& f : s.Files) {
    if (level >= 0 && f->Level != level) continue;
    out += base::Format("%-5d  %s  %s  %12d  %s\n", f->Level, pgf::TXIDString(f->MinTXID), pgf::TXIDString(f->MaxTXID),
                        f->Size, createdText(*f));
  }
  out += "\n";
  int64_t files = 0, bytes = 0;
  for (const LevelSummary& l : s.Levels) {
    out += base::Format("level %d: %d files, %d bytes\n", l.Level, l.Files, l.Bytes);
    files += l.Files;
    bytes += l.Bytes;
  }
  out += base::Format("total: %d files, %d bytes\n", files, bytes);
  out += "newest TXID: " + (s.NewestTXID ? pgf::TXIDString(s.NewestTXID) : std::string("none")) + "\n";
  out += "history: " + history + "\n";
  out += "recoverable TXIDs: " + SpansText(s.Reachable) + "\n";
  if (const StateWindow win = stateWindow(s); win.any) {
    out += "restorable states: " + TimeText(win.earliestAt) + " (TXID " + pgf::TXIDString(win.earliest) + ") to " +
           TimeText(win.latestAt) + " (TXID " + pgf::TXIDString(win.latest) + ")\n";
  }
  for (const TXIDSpan& g : s.Gaps) {
    out += "gap: no file covers " + SpanText(g) + "; later TXIDs cannot be recovered through it\n";
  }
  return out;
}

}  // namespace

int RunLs(const Env& env, const std::vector<std::string>& args) {
  base::FlagSet fs("tarnwell ls");
  fs.SetUsageHeader(
      "Usage: tarnwell ls [-json] [-level N] REPLICA\n\n"
      "Lists every file of a replica (a directory, file:// URL, gs:// or s3://bucket/prefix),\n"
      "then files and bytes per level, the newest TXID and the TXIDs a recovery can reach.\n");
  bool json = false;
  int64_t level = 0;
  fs.Bool("json", &json, false, "print one JSON document");
  fs.Int("level", &level, 0, "list only the files of this level (0-9); the summary covers every level");
  if (base::Error err = fs.Parse(args)) return base::Is(err, base::ErrHelp) ? 0 : 2;
  if (fs.Args().size() != 1) {
    WriteStderr("tarnwell ls: expected one REPLICA argument\n" + fs.Usage());
    return 2;
  }
  if (!fs.IsSet("level")) {
    level = -1;  // every level
  } else if (level < 0 || level > SnapshotLevel) {
    WriteStderr(base::Format("tarnwell ls: -level must be between 0 and %d\n", SnapshotLevel));
    return 2;
  }
  auto client = OpenReplicaArg(env.ctx, fs.Args()[0], MissingDir::kRefuse);
  if (!client) {
    WriteStderr("tarnwell ls: " + client.error().message() + "\n");
    return ExitStatusOf(client.error());
  }
  auto summary = SummarizeReplica(env.ctx, **client);
  if (!summary) {
    WriteStderr("tarnwell ls: " + summary.error().message() + "\n");
    return 1;
  }
  if (summary->Files.empty()) {
    WriteStderr("tarnwell ls: " + EmptyReplicaMessage(fs.Args()[0]) + "\n");
    return 1;
  }
  // The history the replica's newest file names: one header read.
  std::string history = "unknown";
  for (const auto& f : summary->Files) {
    if (f->MaxTXID != summary->NewestTXID) continue;
    if (auto h = ReadReplicaHeader(env.ctx, **client, *f)) history = HistoryString(HistoryOf(h->NodeID));
    break;
  }
  std::string out =
      json ? lsJSON(*summary, static_cast<int>(level), history) : lsText(*summary, static_cast<int>(level), history);
  if (!WriteStdout(out)) {
    WriteStderr("tarnwell ls: write standard output failed\n");
    return 1;
  }
  return 0;
}

}  // namespace tarnwell::cmd
