// tarnwell replicate: watches a live database, captures what SQLite commits
// into level-0 files in its metadata directory and uploads them to a replica
// until SIGINT or SIGTERM; then a last capture and a bounded final upload.
#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "cmd/tarnwell/commands.h"
#include "cmd/tarnwell/created_dirs.h"
#include "cmd/tarnwell/db_arg.h"
#include "cmd/tarnwell/log_level.h"
#include "cmd/tarnwell/metrics_server.h"
#include "cmd/tarnwell/replica_arg.h"
#include "tarnwell/maintenance/maintenance.h"
#include "tarnwell/replica/replica_client.h"
#include "tarnwell/replication/db.h"
#include "tarnwell/replication/replica.h"
#include "tarnwell/restore/restore.h"

namespace tarnwell::cmd {

namespace {

using base::Error;
using std::chrono::nanoseconds;

struct ReplicateOptions {
  std::string metaDir;
  nanoseconds interval{}, syncInterval{}, checkpointInterval{}, busyTimeout{}, shutdownSyncTimeout{};
  int64_t minCheckpointPages = 0, truncatePages = 0;
  std::string logLevel;
  std::string metricsAddr;
  std::string dbPath, replica;
  // The maintenance schedule, as given and as parsed.
  std::string compaction, snapshotInterval, retention, l0Retention;
  nanoseconds retentionCheckInterval{}, l0RetentionCheckInterval{};
  MaintenanceSchedule schedule;
};

const char* const kUsage =
    "Usage: tarnwell replicate [flags] DB REPLICA\n\n"
    "Replicates the live SQLite database DB into REPLICA (a directory, created\n"
    "when missing, a file:// URL, gs:// or s3://bucket/prefix) until interrupted.\n\n"
    "Beside capture and upload, the replica is maintained on a schedule: level N\n"
    "is compacted from level N-1 at its -compaction interval, a snapshot (level 9)\n"
    "is merged from the newest snapshot and the files after it every\n"
    "-snapshot-interval and checked before it is written, and -retention is the\n"
    "window of restore points kept: files older than it go once the snapshot the\n"
    "window starts from covers them, so every state of the window stays\n"
    "restorable at its level's granularity; level-0 files that level 1 holds go\n"
    "after -l0-retention. Nothing is\n"
    "deleted before the files that stand in for it have been checked. 0 or off\n"
    "turns an item off (-compaction \"\" turns compaction off).\n\n"
    "Flags:\n";

// The maintenance flags into o.schedule.
Error parseSchedule(ReplicateOptions& o) {
  auto compaction = ParseCompactionSchedule(o.compaction);
  if (!compaction) return base::Errorf("-compaction: %w", compaction.error());
  o.schedule.compaction = *compaction;
  struct {
    const char* flag;
    const std::string& text;
    nanoseconds& into;
  } durations[] = {{"-snapshot-interval", o.snapshotInterval, o.schedule.snapshotInterval},
                   {"-retention", o.retention, o.schedule.retention},
                   {"-l0-retention", o.l0Retention, o.schedule.l0Retention}};
  for (auto& d : durations) {
    auto v = ParseScheduleDuration(d.text);
    if (!v) return base::Errorf("%s: %w", d.flag, v.error());
    d.into = *v;
  }
  if (o.retentionCheckInterval <= nanoseconds(0)) return Error::New("-retention-check-interval must be positive");
  if (o.l0RetentionCheckInterval <= nanoseconds(0)) {
    return Error::New("-l0-retention-check-interval must be positive");
  }
  o.schedule.retentionCheckInterval = o.retentionCheckInterval;
  o.schedule.l0RetentionCheckInterval = o.l0RetentionCheckInterval;
  return Error();
}

// Flag values the engine cannot run with; the parser has checked the forms.
Error checkOptions(ReplicateOptions& o) {
  if (o.interval <= nanoseconds(0)) return Error::New("-interval must be positive");
  if (o.syncInterval <= nanoseconds(0)) return Error::New("-sync-interval must be positive");
  if (o.minCheckpointPages <= 0) return Error::New("-min-checkpoint-pages must be positive");
  if (o.checkpointInterval < nanoseconds(0)) return Error::New("-checkpoint-interval must not be negative");
  if (o.busyTimeout < nanoseconds(0)) return Error::New("-busy-timeout must not be negative");
  if (o.shutdownSyncTimeout < nanoseconds(0)) return Error::New("-shutdown-sync-timeout must not be negative");
  if (auto l = ParseLogLevel(o.logLevel); !l) return l.error();
  if (!o.metricsAddr.empty()) {
    if (auto a = ParseMetricsAddress(o.metricsAddr); !a) return a.error();
  }
  return parseSchedule(o);
}

// The allocator's settings for this long-running process of many threads.
// glibc would give every thread that allocates an arena of its own (up to
// eight per core) and keep in each what its thread freed, so capture,
// compression workers, upload and maintenance, each within its own bounds,
// would add up to far more than their buffers; two arenas are enough for
// threads that allocate their large buffers once per task. A fixed mapping
// threshold keeps those large buffers (a megabyte of database, a merge's
// input windows, a compression pool) in mappings of their own that go back
// to the system when freed, where glibc's sliding threshold would move them
// into the arenas once the first of them is freed.
void tuneAllocator() {
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

int fail(const Error& err) {
  WriteStderr("tarnwell replicate: " + err.message() + "\n");
  return ExitStatusOf(err);
}

}  // namespace

int RunReplicate(const Env& env, const std::vector<std::string>& args) {
  tuneAllocator();
  ReplicateOptions o;
  base::FlagSet fs("tarnwell replicate");
  fs.SetUsageHeader(kUsage);
  MetaDirFlag(fs, &o.metaDir);
  fs.Duration("interval", &o.interval, std::chrono::seconds(1), "capture interval");
  fs.Duration("sync-interval", &o.syncInterval, std::chrono::seconds(1), "upload interval");
  fs.Int("min-checkpoint-pages", &o.minCheckpointPages, 1000, "log frames before a passive checkpoint");
  fs.Int("truncate-pages", &o.truncatePages, 121359, "log frames that force a truncating checkpoint (0: never)");
  fs.Duration("checkpoint-interval", &o.checkpointInterval, std::chrono::minutes(1),
              "passive checkpoint after the database is idle this long (0: never)");
  fs.Duration("busy-timeout", &o.busyTimeout, std::chrono::seconds(1), "SQLite busy timeout");
  fs.Duration("shutdown-sync-timeout", &o.shutdownSyncTimeout, std::chrono::seconds(30),
              "time the final upload may take at shutdown (0: one attempt)");
  fs.String("compaction", &o.compaction, DefaultCompactionSchedule,
            "compaction schedule: LEVEL=INTERVAL,... from level 1 up (\"\" or off: none)");
  fs.String("snapshot-interval", &o.snapshotInterval, base::FormatDuration(DefaultSnapshotInterval),
            "time between snapshots (0 or off: none)");
  fs.String("retention", &o.retention, base::FormatDuration(DefaultRetention),
            "window of restore points kept: older files go once a kept snapshot covers them (0 or off: keep all)");
  fs.Duration("retention-check-interval", &o.retentionCheckInterval, DefaultRetentionCheckInterval,
              "time between retention runs");
  fs.String("l0-retention", &o.l0Retention, base::FormatDuration(DefaultL0Retention),
            "age at which level-0 files that level 1 holds go (0 or off: keep them)");
  fs.Duration("l0-retention-check-interval", &o.l0RetentionCheckInterval, DefaultL0RetentionCheckInterval,
              "time between level-0 retention runs");
  fs.String("log-level", &o.logLevel, "info", "trace, debug, info, warn or error");
  fs.String("metrics-addr", &o.metricsAddr, "",
            "serve metrics at http://HOST:PORT/metrics (\":9090\": on 127.0.0.1 only; port 0: any free port)");
  if (Error err = fs.Parse(args)) return base::Is(err, base::ErrHelp) ? 0 : 2;
  if (fs.Args().size() != 2) {
    WriteStderr("tarnwell replicate: want DB and REPLICA\n" + fs.Usage());
    return 2;
  }
  if (Error err = checkOptions(o)) {
    WriteStderr("tarnwell replicate: " + err.message() + "\n");
    return 2;
  }
  base::Level level = *ParseLogLevel(o.logLevel);
  base::Logger logger(base::StderrSink(), level);
  base::SetDefaultLogger(logger);

  // Bound before anything else is touched: an address in use ends the
  // command before it creates a replica or metadata directory.
  std::unique_ptr<MetricsServer> metrics;
  if (!o.metricsAddr.empty()) {
    auto m = MetricsServer::Start(*ParseMetricsAddress(o.metricsAddr), internal::DefaultRegistry(), logger);
    if (!m) return fail(m.error());
    metrics = std::move(*m);
  }

  auto dbArg = ResolveDBArg(fs.Args()[0], o.metaDir);
  if (!dbArg) return fail(dbArg.error());
  const std::string& dbPath = dbArg->path;
  const std::string& metaDir = dbArg->metaDir;
  if (auto st = base::Stat(dbPath); st && st->is_dir) return fail(base::Errorf("%s is a directory", dbPath));

  // A start that fails before replicating takes away the directories it
  // made: a file that is not a database leaves nothing behind.
  CreatedDirs created;
  // The start runs to its end on a first interrupt: the shutdown's last
  // capture and upload need the replica opened and probed.
  auto client = OpenReplicaArg(env.hardCtx, fs.Args()[1], MissingDir::kCreate, &created);
  if (!client) {
    created.Undo();
    return fail(client.error());
  }
  (*client)->SetLogger(logger);
  // A replica that cannot be reached now (a misspelled bucket, missing
  // credentials) would only fill the log with upload errors: say so and stop
  // before anything local is created.
  if (Error err = ProbeReplica(env.hardCtx, **client)) {
    created.Undo();
    if (env.hardCtx.Done()) return fail(env.hardCtx.Err());
    return fail(base::Errorf("replica %s cannot be reached: %w", ReplicaStateURL(**client), err));
  }

  DB db(dbPath);
  db.Logger = logger.With({{"db", dbPath}});
  db.SetMetaPath(metaDir);
  db.MonitorInterval = o.interval;
  db.MinCheckpointPageN = o.minCheckpointPages;
  db.TruncatePageN = o.truncatePages;
  db.CheckpointInterval = o.checkpointInterval;
  db.BusyTimeout = o.busyTimeout;
  db.ShutdownSyncTimeout = o.shutdownSyncTimeout;
  db.Done = env.hardCtx;
  auto replica = std::make_unique<Replica>(&db, *client);
  replica->URL = ReplicaStateURL(**client);
  replica->SyncInterval = o.syncInterval;
  db.SetReplica(std::move(replica));
  // Replication that cannot go on (the replica holds another database's
  // history, or a second process writes this one) ends the run as a signal
  // would, and the command fails with the reason.
  auto [runCtx, stopRun] = base::WithCancel(env.ctx);
  db.OnFatal = [stop = stopRun](const Error&) { stop(); };

  // Not undone when Open fails: that is mostly another process holding
  // the directory, which may have made it a moment ago.
  created.Note(metaDir, true);
  if (Error err = db.Open()) return fail(err);
  // The replica as the state file names it: the argument itself may carry
  // userinfo or a query, which a log must not repeat.
  db.Logger.Info("replicating", {{"replica", db.Replica()->URL}, {"meta_dir", metaDir}});

  // Retention removes the local copies of level-0 files it deleted from the
  // replica: none of them is the newest, which the capture cycles read.
  o.schedule.localFileDeleter = [&db](int level, pgf::TXID minTXID, pgf::TXID maxTXID) -> Error {
    if (level != 0) return Error();
    Error err = base::Remove(db.PGFPath(0, minTXID, maxTXID));
    return err && !base::IsNotExist(err) ? err : Error();
  };
  o.schedule.compactionVerifyErrors = &CompactionVerifyErrorCounterVec().WithLabelValues({db.Path()});
  const base::Logger maintenanceLog = db.Logger.With({{"subsystem", "maintenance"}});
  Maintenance maintenance(maintenanceLog, ReplicaMaintenanceSteps(*client, o.schedule, maintenanceLog));

  // A misspelled path would otherwise wait in silence.
  if (auto st = base::Stat(dbPath); !st && base::IsNotExist(st.error())) {
    db.Logger.Info("waiting for the database to appear");
  }

  // A file that cannot be prepared at all (not a database, no WAL mode) will
  // not get better by waiting; anything else the monitor loop retries.
  if (Error err = db.Sync(env.ctx); err && (IsDatabaseUnusable(err) || IsHistoryConflict(err))) {
    (void)db.Close(env.hardCtx);
    // A refused replica leaves the metadata directory for the `tarnwell
    // reset` the message proposes.
    if (!IsHistoryConflict(err)) created.Undo();
    return fail(err);
  } else if (err && !env.ctx.Done()) {
    db.Logger.Error("sync error", {{"error", err.message()}});
  }

  maintenance.Start(runCtx);
  runCtx.Wait();
  // A step in progress is cancelled; capture and upload finish below.
  maintenance.Stop();
  if (Error fatal = db.FatalError()) {
    (void)db.Close(env.hardCtx);
    return fail(fatal);
  }
  db.Logger.Info("shutting down: last capture and upload");
  Error err = db.Close(env.hardCtx);
  if (err) return fail(err);

  auto local = db.Pos();
  if (!local) return fail(local.error());
  // Nothing captured is nothing protected: a run that never saw its
  // database (or never could read it) did not do its job.
  if (local->TXID == 0) {
    if (auto st = base::Stat(dbPath); !st && base::IsNotExist(st.error())) {
      return fail(base::Errorf("nothing was replicated: %s never appeared", dbPath));
    }
    return fail(base::Errorf("nothing was replicated: no state of %s was captured", dbPath));
  }
  pgf::TXID remote = db.Replica()->Pos().TXID;
  if (local->TXID != remote) {
    return fail(base::Errorf("replica at %s, local state at %s: not everything reached the replica",
                             pgf::TXIDString(remote), pgf::TXIDString(local->TXID)));
  }
  // Files that reached a replica which lost what they build on protect
  // nothing: success means the replica can restore the last state captured.
  if (auto plan = CalcRestorePlan(env.hardCtx, **client, local->TXID, {}, db.Logger); !plan) {
    return fail(base::Errorf("replica %s cannot restore TXID %s, the last captured: %w", db.Replica()->URL,
                             pgf::TXIDString(local->TXID), plan.error()));
  }
  db.Logger.Info("stopped", {{"txid", pgf::TXIDString(local->TXID)}});
  return 0;
}

}  // namespace tarnwell::cmd
