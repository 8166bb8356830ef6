// tarnwell verify: checks every file of a replica as a recovery would,
// without writing a database.
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "base/progress.h"
#include "cmd/tarnwell/commands.h"
#include "cmd/tarnwell/replica_arg.h"
#include "cmd/tarnwell/spans.h"
#include "tarnwell/replica/command_args.h"
#include "tarnwell/replica/prefetch.h"
#include "tarnwell/replica/replica_verify.h"
#include "tarnwell/replication/history.h"

namespace tarnwell::cmd {

namespace {

std::string verifyJSON(const VerifyReport& r) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("ok").Bool(r.OK());
  w.Key("files_checked").Int(r.FilesChecked);
  w.Key("bytes_checked").Int(r.BytesChecked);
  w.Key("damaged").BeginArray();
  for (const DamagedFile& d : r.Damaged) {
    w.BeginObject()
        .Key("level")
        .Int(d.File->Level)
        .Key("min_txid")
        .String(pgf::TXIDString(d.File->MinTXID))
        .Key("max_txid")
        .String(pgf::TXIDString(d.File->MaxTXID))
        .Key("size")
        .Int(d.File->Size)
        .Key("reason")
        .String(d.Reason)
        .EndObject();
  }
  w.EndArray();
  w.Key("level_errors").BeginArray();
  for (const LevelError& e : r.LevelErrors)
    w.BeginObject().Key("level").Int(e.Level).Key("reason").String(e.Reason).EndObject();
  w.EndArray();
  w.Key("newest_txid").String(pgf::TXIDString(r.NewestTXID));
  w.Key("history").String(HistoryString(HistoryOf(r.NewestHistory)));
  w.Key("recoverable");
  WriteSpansJSON(w, r.Passed.Reachable);
  w.Key("gaps");
  WriteSpansJSON(w, r.Passed.Gaps);
  w.EndObject();
  return w.Take() + "\n";
}

std::string verifyText(const VerifyReport& r) {
  std::string out;
  for (const DamagedFile& d : r.Damaged) {
    out += base::Format("damaged: level %d %s-%s (%d bytes): %s\n", d.File->Level, pgf::TXIDString(d.File->MinTXID),
                        pgf::TXIDString(d.File->MaxTXID), d.File->Size, d.Reason);
  }
  for (const LevelError& e : r.LevelErrors) out += base::Format("inconsistent: level %d: %s\n", e.Level, e.Reason);
  out += base::Format("checked %d files, %d bytes: %s\n", r.FilesChecked, r.BytesChecked,
                      r.OK() ? std::string("all passed")
                             : base::Format("%d damaged, %d level errors", static_cast<int64_t>(r.Damaged.size()),
                                            static_cast<int64_t>(r.LevelErrors.size())));
  out += "newest TXID: " + (r.NewestTXID ? pgf::TXIDString(r.NewestTXID) : std::string("none")) + "\n";
  out += "history: " + HistoryString(HistoryOf(r.NewestHistory)) + "\n";
  out += "recoverable TXIDs: " + SpansText(r.Passed.Reachable) + "\n";
  for (const TXIDSpan& g : r.Passed.Gaps) {
    out += "gap: no sound file covers " + SpanText(g) + "\n";
  }
  return out;
}

}  // namespace

int RunVerify(const Env& env, const std::vector<std::string>& args) {
  base::FlagSet fs("tarnwell verify");
  fs.SetUsageHeader(
      "Usage: tarnwell verify [-json] [-txid HEX] REPLICA\n\n"
      "Checks every file of a replica completely, as a recovery would, and that each level\n"
      "below the snapshot level is one run of TXIDs without gaps or overlaps; reports each\n"
      "damaged file, each inconsistent level and the TXIDs that remain recoverable.\n"
      "-txid limits the files checked, not the levels. No database is written.\n"
      "Exit status 0 only when every file and level passed.\n");
  bool json = false;
  pgf::TXID maxTXID = 0;
  int64_t parallel = 0;
  fs.Bool("json", &json, false, "print one JSON document");
  TXIDFlag(fs, "txid", &maxTXID, "check only files ending at or below this TXID (16 hex digits)");
  fs.Int("parallel", &parallel, 0,
         base::Format("files checked at once, 1 to 64 (default: for a directory one per core, 8 to 16, %d here; "
                      "for a bucket %d)",
                      DefaultVerifyParallelism(), RemoteRequestsInFlight()));
  if (base::Error err = fs.Parse(args)) return base::Is(err, base::ErrHelp) ? 0 : 2;
  if (fs.Args().size() != 1) {
    WriteStderr("tarnwell verify: expected one REPLICA argument\n" + fs.Usage());
    return 2;
  }
  VerifyOptions opt;
  opt.MaxTXID = maxTXID;
  if (fs.IsSet("parallel") && (parallel < 1 || parallel > 64)) {
    WriteStderr("tarnwell verify: -parallel must be between 1 and 64\n");
    return 2;
  }
  opt.Parallelism = static_cast<int>(parallel);
  auto client = OpenReplicaArg(env.ctx, fs.Args()[0], MissingDir::kRefuse);
  if (!client) {
    WriteStderr("tarnwell verify: " + client.error().message() + "\n");
    return ExitStatusOf(client.error());
  }
  base::ProgressLine progress;
  if (progress.enabled()) {
    opt.Progress = [&](const VerifyProgress& p) {
      progress.Update(base::Format("verifying: %d of %d files, %s of %s", p.files, p.totalFiles,
                                   base::HumanBytes(p.bytes), base::HumanBytes(p.totalBytes)),
                      p.files == p.totalFiles);
    };
  }
  auto report = VerifyReplica(env.ctx, **client, opt);
  progress.Finish();
  if (!report) {
    WriteStderr("tarnwell verify: " + report.error().message() + "\n");
    return 1;
  }
  // A check that checked nothing must not pass.
  if (report->FilesListed == 0) {
    WriteStderr("tarnwell verify: " + EmptyReplicaMessage(fs.Args()[0]) + "\n");
    return 1;
  }
  if (report->FilesChecked == 0) {
    WriteStderr("tarnwell verify: no file of the replica ends at or below TXID " + pgf::TXIDString(maxTXID) +
                ": nothing to check\n");
    return 1;
  }
  if (!WriteStdout(json ? verifyJSON(*report) : verifyText(*report))) {
    WriteStderr("tarnwell verify: write standard output failed\n");
    return 1;
  }
  return report->OK() ? 0 : 1;
}

}  // namespace tarnwell::cmd
