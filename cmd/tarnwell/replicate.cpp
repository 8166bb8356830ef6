// tarnwell replicate: watches a live database, captures what SQLite commits
// into level-0 files in its metadata directory and uploads them to a replica
// until SIGINT or SIGTERM; then a last capture and a bounded final upload.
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
#include "cmd/tarnwell/metrics_server.h"
#include "file/replica_client.h"
#include "internal/mkdir_all.h"
#include "tarnwell/db.h"
#include "tarnwell/replica.h"
#include "tarnwell/replica_client.h"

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
};

const char* const kUsage =
    "Usage: tarnwell replicate [flags] DB REPLICA\n\n"
    "Replicates the live SQLite database DB into REPLICA (a directory, created\n"
    "when missing, a file:// URL or gs://bucket/prefix) until interrupted.\n\n"
    "Flags:\n";

base::Result<base::Level> parseLevel(const std::string& s) {
  if (s == "trace") return base::Level::kTrace;
  if (s == "debug") return base::Level::kDebug;
  if (s == "info") return base::Level::kInfo;
  if (s == "warn") return base::Level::kWarn;
  if (s == "error") return base::Level::kError;
  return base::Errorf("invalid -log-level %q: want trace, debug, info, warn or error", s);
}

// Flag values the engine cannot run with; the parser has checked the forms.
Error checkOptions(const ReplicateOptions& o) {
  if (o.interval <= nanoseconds(0)) return Error::New("-interval must be positive");
  if (o.syncInterval <= nanoseconds(0)) return Error::New("-sync-interval must be positive");
  if (o.minCheckpointPages <= 0) return Error::New("-min-checkpoint-pages must be positive");
  if (o.checkpointInterval < nanoseconds(0)) return Error::New("-checkpoint-interval must not be negative");
  if (o.busyTimeout < nanoseconds(0)) return Error::New("-busy-timeout must not be negative");
  if (o.shutdownSyncTimeout < nanoseconds(0)) return Error::New("-shutdown-sync-timeout must not be negative");
  if (auto l = parseLevel(o.logLevel); !l) return l.error();
  if (!o.metricsAddr.empty()) {
    if (auto a = ParseMetricsAddress(o.metricsAddr); !a) return a.error();
  }
  return Error();
}

base::Result<std::shared_ptr<ReplicaClient>> openReplica(const std::string& replica) {
  if (replica.find("://") != std::string::npos) {
    auto c = NewReplicaClientFromURL(replica);
    if (!c) return c.error();
    if (auto* fc = dynamic_cast<file::ReplicaClient*>(c->get())) {
      if (Error err = internal::MkdirAll(fc->Path(), std::nullopt)) return base::Errorf("create replica: %w", err);
    }
    return c;
  }
  auto abs = base::Abs(replica);
  if (!abs) return abs.error();
  if (Error err = internal::MkdirAll(*abs, std::nullopt)) return base::Errorf("create replica: %w", err);
  return std::shared_ptr<ReplicaClient>(file::NewReplicaClient(*abs));
}

int fail(const Error& err) {
  WriteStderr("tarnwell replicate: " + err.message() + "\n");
  return 1;
}

}  // namespace

int RunReplicate(const Env& env, const std::vector<std::string>& args) {
  ReplicateOptions o;
  base::FlagSet fs("tarnwell replicate");
  fs.SetUsageHeader(kUsage);
  fs.String("meta-dir", &o.metaDir, "", "metadata directory (default: .<db name>-tarnwell next to DB)");
  fs.Duration("interval", &o.interval, std::chrono::seconds(1), "capture interval");
  fs.Duration("sync-interval", &o.syncInterval, std::chrono::seconds(1), "upload interval");
  fs.Int("min-checkpoint-pages", &o.minCheckpointPages, 1000, "log frames before a passive checkpoint");
  fs.Int("truncate-pages", &o.truncatePages, 121359, "log frames that force a truncating checkpoint (0: never)");
  fs.Duration("checkpoint-interval", &o.checkpointInterval, std::chrono::minutes(1),
              "passive checkpoint after the database is idle this long (0: never)");
  fs.Duration("busy-timeout", &o.busyTimeout, std::chrono::seconds(1), "SQLite busy timeout");
  fs.Duration("shutdown-sync-timeout", &o.shutdownSyncTimeout, std::chrono::seconds(30),
              "time the final upload may take at shutdown (0: one attempt)");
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
  base::Level level = *parseLevel(o.logLevel);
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

  auto dbPath = base::Abs(fs.Args()[0]);
  if (!dbPath) return fail(dbPath.error());
  if (auto st = base::Stat(*dbPath); st && st->is_dir) return fail(base::Errorf("%s is a directory", *dbPath));
  std::string metaDir = o.metaDir;
  if (metaDir.empty()) {
    metaDir = base::PathJoin(base::PathDir(*dbPath), "." + base::PathBase(*dbPath) + "-tarnwell");
  } else if (auto abs = base::Abs(metaDir); abs) {
    metaDir = *abs;
  }

  auto client = openReplica(fs.Args()[1]);
  if (!client) return fail(client.error());
  (*client)->SetLogger(logger);
  if (Error err = (*client)->Init(env.ctx)) return fail(err);

  DB db(*dbPath);
  db.Logger = logger.With({{"db", *dbPath}});
  db.SetMetaPath(metaDir);
  db.MonitorInterval = o.interval;
  db.MinCheckpointPageN = o.minCheckpointPages;
  db.TruncatePageN = o.truncatePages;
  db.CheckpointInterval = o.checkpointInterval;
  db.BusyTimeout = o.busyTimeout;
  db.ShutdownSyncTimeout = o.shutdownSyncTimeout;
  db.Done = env.hardCtx;
  auto replica = std::make_unique<Replica>(&db, *client);
  replica->SyncInterval = o.syncInterval;
  db.SetReplica(std::move(replica));

  if (Error err = db.Open()) return fail(err);
  db.Logger.Info("replicating", {{"replica", fs.Args()[1]}, {"meta_dir", metaDir}});

  // A file that cannot be prepared at all (not a database, no WAL mode) will
  // not get better by waiting; anything else the monitor loop retries.
  if (Error err = db.Sync(env.ctx); err && IsDatabaseUnusable(err)) {
    (void)db.Close(env.hardCtx);
    return fail(err);
  } else if (err && !env.ctx.Done()) {
    db.Logger.Error("sync error", {{"error", err.message()}});
  }

  env.ctx.Wait();
  db.Logger.Info("shutting down: last capture and upload");
  Error err = db.Close(env.hardCtx);
  if (err) return fail(err);

  auto local = db.Pos();
  if (!local) return fail(local.error());
  pgf::TXID remote = db.Replica()->Pos().TXID;
  if (local->TXID != remote) {
    return fail(base::Errorf("replica at %s, local state at %s: not everything reached the replica",
                             pgf::TXIDString(remote), pgf::TXIDString(local->TXID)));
  }
  db.Logger.Info("stopped", {{"txid", pgf::TXIDString(local->TXID)}});
  return 0;
}

}  // namespace tarnwell::cmd
