// tarnwell retain: one retention run on a replica, in one of three modes:
// snapshots older than a duration, the files of a level below a TXID, or
// level-0 files older than a duration that level 1 covers. The library's
// retention validation proves the deletion safe before anything goes; a dry
// run validates and lists what a real run would delete, and deletes nothing.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "cmd/tarnwell/commands.h"
#include "cmd/tarnwell/log_level.h"
#include "cmd/tarnwell/maintenance.h"
#include "cmd/tarnwell/replica_arg.h"
#include "cmd/tarnwell/spans.h"
#include "tarnwell/maintenance/compactor.h"
#include "tarnwell/replica/command_args.h"
#include "tarnwell/replica/replica_summary.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell::cmd {

namespace {

using base::Error;
using std::chrono::nanoseconds;

constexpr const char* kUsage =
    "Usage: tarnwell retain [flags] -snapshots DURATION REPLICA\n"
    "       tarnwell retain [flags] -keep-snapshots N REPLICA\n"
    "       tarnwell retain [flags] -level N -below-txid HEX REPLICA\n"
    "       tarnwell retain [flags] -l0 DURATION REPLICA\n\n"
    "Deletes the files of REPLICA (a directory, file:// URL, gs:// or s3://bucket/prefix) that\n"
    "retention no longer needs, in one of four modes: snapshots created more than DURATION\n"
    "ago but the newest of them (the base of the restore points after it); every snapshot\n"
    "but the newest N; the files of level N (0-8) that end below the\n"
    "TXID HEX, once higher levels stand in for them; level-0 files created more than DURATION\n"
    "ago that level 1 covers. Validation proves the deletion safe first; a failure deletes\n"
    "nothing. Each deleted file is printed, then the restore points the run takes away (the\n"
    "TXIDs no chain of the remaining files ends at: -l0 keeps level 1's ends and takes away\n"
    "the capture cycles' states between them), then a summary. With -dry-run the same\n"
    "validation runs and the files and restore points a real run would take are listed, but\n"
    "nothing is deleted.\n\nFlags:\n";

enum class Mode { kSnapshots, kKeepSnapshots, kBelowTXID, kL0 };

struct RetainOptions {
  Mode mode = Mode::kSnapshots;
  nanoseconds snapshots{}, l0{};
  int64_t level = 0, keepSnapshots = 0;
  pgf::TXID belowTXID = 0;
  bool dryRun = false, fullValidation = false;
  base::Level logLevel = base::Level::kInfo;
};

// Picks the mode from the flags given; the errors are usage errors.
Error checkMode(const base::FlagSet& fs, RetainOptions& o) {
  const bool snapshots = fs.IsSet("snapshots"), keep = fs.IsSet("keep-snapshots"),
             byTXID = fs.IsSet("level") || fs.IsSet("below-txid"), l0 = fs.IsSet("l0");
  const int modes = int(snapshots) + int(keep) + int(byTXID) + int(l0);
  if (modes == 0) return Error::New("want one of -snapshots, -keep-snapshots, -level with -below-txid, or -l0");
  if (modes > 1) {
    return Error::New("-snapshots, -keep-snapshots, -level with -below-txid and -l0 are separate runs: give one");
  }
  if (keep) {
    if (o.keepSnapshots < 1) return Error::New("-keep-snapshots must be at least 1 (the newest snapshot always stays)");
    o.mode = Mode::kKeepSnapshots;
  } else if (snapshots) {
    if (o.snapshots < nanoseconds(0)) return Error::New("-snapshots must not be negative");
    o.mode = Mode::kSnapshots;
  } else if (l0) {
    if (o.l0 <= nanoseconds(0)) return Error::New("-l0 must be positive");
    o.mode = Mode::kL0;
  } else {
    if (!fs.IsSet("below-txid")) return Error::New("-level needs -below-txid");
    if (!fs.IsSet("level")) return Error::New("-below-txid needs -level");
    if (o.level < 0 || o.level >= SnapshotLevel) {
      return base::Errorf("-level must be between 0 and %d (snapshots have -snapshots)", SnapshotLevel - 1);
    }
    o.mode = Mode::kBelowTXID;
  }
  return Error();
}

int fail(const Error& err) {
  WriteStderr("tarnwell retain: " + err.message() + "\n");
  return ExitStatusOf(err);
}

// The TXIDs a chain of `files` ends at that no chain ends at once `deleted`
// are gone, as "a-b, c (n)", or "none".
std::string lostRestorePoints(const pgf::FileInfoSlice& files, const pgf::FileInfoSlice& deleted,
                              const std::vector<TXIDSpan>& reachable) {
  auto same = [](const pgf::FileInfo& a, const pgf::FileInfo& b) {
    return a.Level == b.Level && a.MinTXID == b.MinTXID && a.MaxTXID == b.MaxTXID;
  };
  pgf::FileInfoSlice left;
  for (const pgf::FileInfoPtr& f : files) {
    if (std::ranges::none_of(deleted, [&](const pgf::FileInfoPtr& d) { return same(*f, *d); })) left.push_back(f);
  }
  const std::vector<TXIDSpan> lost = SpansMinus(reachable, ReachableTXIDs(left));
  if (lost.empty()) return "none";
  return SpansText(lost) + base::Format(" (%d)", static_cast<int64_t>(SpansCount(lost)));
}

}  // namespace

int RunRetain(const Env& env, const std::vector<std::string>& args) {
  RetainOptions o;
  std::string logLevel;
  base::FlagSet fs("tarnwell retain");
  fs.SetUsageHeader(kUsage);
  fs.Duration("snapshots", &o.snapshots, nanoseconds(0),
              "delete snapshots created more than this long ago, but the newest of them");
  fs.Int("keep-snapshots", &o.keepSnapshots, 0, "delete every snapshot but the newest N");
  fs.Int("level", &o.level, 0, base::Format("with -below-txid: the level to delete from (0-%d)", SnapshotLevel - 1));
  TXIDFlag(fs, "below-txid", &o.belowTXID,
           "with -level: delete the level's files that end below this TXID (16 hex digits)");
  fs.Duration("l0", &o.l0, nanoseconds(0), "delete level-0 files created more than this long ago that level 1 covers");
  fs.Bool("dry-run", &o.dryRun, false, "validate and list what would be deleted; delete nothing");
  fs.Bool("full-validation", &o.fullValidation, false,
          "prove the deletion by recovered content, not only by checking every file involved");
  fs.String("log-level", &logLevel, "info", "trace, debug, info, warn or error");
  if (Error err = fs.Parse(args)) return base::Is(err, base::ErrHelp) ? 0 : 2;
  if (fs.Args().size() != 1) {
    WriteStderr("tarnwell retain: expected one REPLICA argument\n" + fs.Usage());
    return 2;
  }
  Error usage = checkMode(fs, o);
  auto logMin = ParseLogLevel(logLevel);
  if (!usage && !logMin) usage = logMin.error();
  if (usage) {
    WriteStderr("tarnwell retain: " + usage.message() + "\n");
    return 2;
  }
  auto opened = OpenCompactor(env.ctx, fs.Args()[0], *logMin);
  if (!opened) return fail(opened.error());
  Compactor& compactor = *opened;
  // Deleting from the replica is what the operator asked for.
  compactor.RetentionEnabled = true;
  compactor.RetentionDryRun = o.dryRun;
  compactor.FullRetentionValidation = o.fullValidation;
  pgf::FileInfoSlice deleted;
  compactor.RetentionObserver = [&deleted](int, const pgf::FileInfoSlice& files) {
    deleted.insert(deleted.end(), files.begin(), files.end());
  };

  // The restore points before the run, to tell which ones it takes away.
  auto before = SummarizeReplica(env.ctx, *compactor.client);
  if (!before) return fail(before.error());

  Error err;
  std::string kept;
  auto snapshotsKept = [&](const base::Result<pgf::TXID>& minTXID) {
    err = minTXID.error();
    if (minTXID && *minTXID != 0) kept = "; the snapshots kept end at " + pgf::TXIDString(*minTXID) + " or later";
  };
  switch (o.mode) {
    case Mode::kSnapshots: snapshotsKept(compactor.EnforceSnapshotRetention(env.ctx, o.snapshots)); break;
    case Mode::kKeepSnapshots:
      snapshotsKept(compactor.EnforceSnapshotCountRetention(env.ctx, static_cast<size_t>(o.keepSnapshots)));
      break;
    case Mode::kBelowTXID:
      err = compactor.EnforceRetentionByTXID(env.ctx, static_cast<int>(o.level), o.belowTXID);
      break;
    case Mode::kL0: err = compactor.EnforceL0Retention(env.ctx, o.l0); break;
  }
  if (err) return fail(err);

  std::string out;
  int64_t bytes = 0;
  for (const pgf::FileInfoPtr& f : deleted) {
    out += (o.dryRun ? "would delete " : "deleted ") + FileText(*f) + "\n";
    bytes += f->Size;
  }
  out += (o.dryRun ? "restore points that would become unreachable: " : "restore points no longer reachable: ") +
         lostRestorePoints(before->Files, deleted, before->Reachable) + "\n";
  const std::string counted = base::Format("%d files (%d bytes)", static_cast<int64_t>(deleted.size()), bytes);
  out += o.dryRun ? "dry run: would delete " + counted + kept + "; nothing was deleted\n"
                  : "deleted " + counted + kept + "\n";
  if (!WriteStdout(out)) return fail(Error::New("write standard output failed"));
  return 0;
}

}  // namespace tarnwell::cmd
