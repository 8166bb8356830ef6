// tarnwell compact: one level compaction on a replica. The files of level
// N-1 newer than level N's newest file are merged into one new file of level
// N; nothing is deleted (retention does that, once the new file stands in for
// them).
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/format.h"
#include "cmd/tarnwell/commands.h"
#include "cmd/tarnwell/log_level.h"
#include "cmd/tarnwell/maintenance.h"
#include "cmd/tarnwell/replica_arg.h"
#include "cmd/tarnwell/spans.h"
#include "tarnwell/maintenance/compactor.h"
#include "tarnwell/maintenance/snapshot.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell::cmd {

namespace {

constexpr const char* kUsage =
    "Usage: tarnwell compact -level N [-log-level LEVEL] REPLICA\n\n"
    "Merges the files of level N-1 that are newer than the newest file of level N into one\n"
    "new file of level N (1-9) of REPLICA (a directory, file:// URL, gs:// or s3://bucket/prefix),\n"
    "and prints it. Level 9 holds snapshots: -level 9 merges the newest snapshot with the\n"
    "level-8 files after it into a new one, checked by SQLite before it is written.\n"
    "Nothing is deleted; when there is nothing to merge, it says so and exits 0. Files\n"
    "past the newest snapshot of which none continues it (a gap) are an error (exit 1).\n"
    "An interrupted compaction (SIGINT, SIGTERM) leaves no file behind.\n\nFlags:\n";

int fail(const base::Error& err) {
  WriteStderr("tarnwell compact: " + err.message() + "\n");
  return ExitStatusOf(err);
}

}  // namespace

int RunCompact(const Env& env, const std::vector<std::string>& args) {
  base::FlagSet fs("tarnwell compact");
  fs.SetUsageHeader(kUsage);
  int64_t level = 0;
  std::string logLevel;
  fs.Int("level", &level, 0, base::Format("destination level, 1 to %d", SnapshotLevel));
  fs.String("log-level", &logLevel, "info", "trace, debug, info, warn or error");
  if (base::Error err = fs.Parse(args)) return base::Is(err, base::ErrHelp) ? 0 : 2;
  if (fs.Args().size() != 1) {
    WriteStderr("tarnwell compact: expected one REPLICA argument\n" + fs.Usage());
    return 2;
  }
  if (!fs.IsSet("level")) {
    WriteStderr("tarnwell compact: -level is required\n");
    return 2;
  }
  if (level < 1 || level > SnapshotLevel) {
    WriteStderr(base::Format("tarnwell compact: -level must be between 1 and %d\n", SnapshotLevel));
    return 2;
  }
  auto logMin = ParseLogLevel(logLevel);
  if (!logMin) {
    WriteStderr("tarnwell compact: " + logMin.error().message() + "\n");
    return 2;
  }
  auto compactor = OpenCompactor(env.ctx, fs.Args()[0], *logMin);
  if (!compactor) return fail(compactor.error());
  // Level 9 holds snapshots only: a new one is the newest snapshot (or the
  // file that starts the history) merged with the level-8 files after it,
  // checked as the schedule's snapshots are.
  auto made = level == SnapshotLevel ? BuildSnapshot(env.ctx, *compactor->client, SnapshotLevel - 1)
                                     : compactor->Compact(env.ctx, static_cast<int>(level));
  std::string out;
  if (made) {
    out = "compacted into " + FileText(**made) + "\n";
  } else if (base::Is(made.error(), ErrNoCompaction)) {
    out = base::Format("nothing to compact into level %d\n", level);
  } else {
    return fail(made.error());
  }
  if (!WriteStdout(out)) return fail(base::Error::New("write standard output failed"));
  return 0;
}

}  // namespace tarnwell::cmd
