// tarnwell restore: rebuilds a database from a replica, and with -follow
// keeps it following the replica as a read-only copy.
#include <malloc.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/progress.h"
#include "cmd/tarnwell/commands.h"
#include "cmd/tarnwell/log_level.h"
#include "cmd/tarnwell/metrics_server.h"
#include "cmd/tarnwell/replica_arg.h"
#include "cmd/tarnwell/spans.h"
#include "objstore/rfc3339.h"
#include "pgf/pgf.h"
#include "tarnwell/replica/command_args.h"
#include "tarnwell/replica/replica_client.h"
#include "tarnwell/replica/replica_summary.h"
#include "tarnwell/restore/restore.h"

namespace tarnwell::cmd {
namespace {

using base::Error;
using base::Errorf;

constexpr const char* kUsage =
    "Usage: tarnwell restore [flags] REPLICA OUTPUT\n\n"
    "Restores the database held by REPLICA (a local replica directory, file://, gs:// or s3:// URL) into\n"
    "OUTPUT, which must not exist. With -follow, OUTPUT then keeps following the replica as a\n"
    "read-only copy until SIGINT or SIGTERM; a follower restarted after a crash resumes from\n"
    "OUTPUT-txid. Once the database is published it says on standard output which TXID it\n"
    "holds and when that state was captured; with -timestamp also how much older it is than\n"
    "the time asked for, with a warning when only coarser states remain after it.\n\nFlags:\n";

// The match is exact, so "Quick" or an empty value is an error. The default, quick, comes from the
// flag definition in runRestore.
Result<IntegrityCheckMode> parseIntegrityCheck(const std::string& s) {
  if (s == "none") return IntegrityCheckMode::kNone;
  if (s == "quick") return IntegrityCheckMode::kQuick;
  if (s == "full") return IntegrityCheckMode::kFull;
  return Errorf("invalid -integrity-check %q: want none, quick or full", s);
}

std::string progressText(const RestoreProgress& p) {
  return base::Format("restoring: %s of %s, %d of %d files", base::HumanBytes(p.bytes), base::HumanBytes(p.totalBytes),
                      p.files, p.totalFiles);
}

int fail(const Error& err) {
  WriteStderr("tarnwell restore: " + err.message() + "\n");
  return ExitStatusOf(err);
}

// An argument or flag that cannot be used as given.
int usageError(const Error& err) {
  WriteStderr("tarnwell restore: " + err.message() + "\n");
  return 2;
}

using SysTime = std::chrono::system_clock::time_point;

// What a restore says it did: the state published and, for -timestamp, how
// far it lies from the time asked for and the next state the replica holds.
struct RestoreOutcome {
  std::string output;
  RestoredState state;
  std::optional<SysTime> asked;
  pgf::TXID nextTXID = 0;  // the next state that can be restored; 0: none
  SysTime nextCreatedAt{};
  std::string warning;
};

std::string durationText(std::chrono::nanoseconds d) {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

// The restorable state after the restored one, from the names alone: when
// it is more than one transaction later, the states between were merged
// away (compaction and retention keep only coarser ones), and a state
// closer to the time asked for may have existed among them.
void findNextState(const base::Context& ctx, ReplicaClient& client, RestoreOutcome& o) {
  auto summary = SummarizeReplica(ctx, client);
  if (!summary) return;
  o.nextTXID = NearestReachable(summary->Reachable, o.state.TXID).after;
  if (o.nextTXID == 0) return;
  o.nextCreatedAt = StateCreatedAt(summary->Files, o.nextTXID);
  if (o.nextTXID - o.state.TXID > 1) {
    o.warning = base::Format(
        "only coarser states remain after the one restored: the next state the replica can restore is TXID %s, %d "
        "transactions later (created %s); the states between were merged or removed by compaction and retention",
        pgf::TXIDString(o.nextTXID), o.nextTXID - o.state.TXID, TimeText(o.nextCreatedAt));
  }
}

std::string outcomeText(const RestoreOutcome& o) {
  std::string out = base::Format("restored TXID %s (created %s, %d files) into %s\n", pgf::TXIDString(o.state.TXID),
                                 TimeText(o.state.CreatedAt), static_cast<int64_t>(o.state.Files), o.output);
  if (o.asked) {
    out += base::Format("asked for the newest state before %s: the state restored is %s older\n", TimeText(*o.asked),
                        durationText(*o.asked - o.state.CreatedAt));
  }
  return out;
}

std::string outcomeJSON(const RestoreOutcome& o) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("output").String(o.output);
  w.Key("txid").String(pgf::TXIDString(o.state.TXID));
  w.Key("created_at").String(TimeText(o.state.CreatedAt));
  w.Key("files").Int(o.state.Files);
  if (o.asked) {
    w.Key("timestamp").String(TimeText(*o.asked));
    w.Key("older_than_timestamp_ms")
        .Int(std::chrono::duration_cast<std::chrono::milliseconds>(*o.asked - o.state.CreatedAt).count());
    w.Key("next_txid");
    if (o.nextTXID) {
      w.String(pgf::TXIDString(o.nextTXID));
    } else {
      w.Null();
    }
    w.Key("next_created_at");
    if (o.nextTXID) {
      w.String(TimeText(o.nextCreatedAt));
    } else {
      w.Null();
    }
  }
  if (!o.warning.empty()) w.Key("warning").String(o.warning);
  w.EndObject();
  return w.Take() + "\n";
}

int runRestore(const Env& env, const std::vector<std::string>& args) {
  pgf::TXID txid = 0;
  std::string timestampText, integrity, logLevel, metricsAddr;
  bool follow = false, json = false;
  std::chrono::nanoseconds followInterval{};
  base::FlagSet fs("restore");
  fs.SetUsageHeader(kUsage);
  TXIDFlag(fs, "txid", &txid, "restore to this TXID (16 hex digits)");
  fs.String("timestamp", &timestampText, "", "restore to the newest state created before this time (RFC 3339)");
  fs.Bool("follow", &follow, false, "keep applying new files from the replica after the restore");
  fs.Bool("json", &json, false, "say what was restored as one JSON document");
  fs.Duration("follow-interval", &followInterval, std::chrono::seconds(1), "how often a follower polls the replica");
  fs.String("integrity-check", &integrity, "full", "SQLite check before publishing: none, quick or full");
  fs.String("log-level", &logLevel, "info", "trace, debug, info, warn or error");
  fs.String("metrics-addr", &metricsAddr, "",
            "with -follow, serve metrics at http://HOST:PORT/metrics (\":9090\": on 127.0.0.1 only; port 0: any "
            "free port)");
  if (Error err = fs.Parse(args)) return base::Is(err, base::ErrHelp) ? 0 : 2;
  if (fs.Args().size() != 2) {
    WriteStderr("tarnwell restore: want REPLICA and OUTPUT\n" + fs.Usage());
    return 2;
  }

  RestoreOptions opt;
  opt.Follow = follow;
  opt.FollowInterval = followInterval;
  opt.TXID = txid;
  if (!timestampText.empty()) {
    auto t = objstore::ParseRFC3339(timestampText);
    if (!t) return usageError(Errorf("invalid -timestamp %q: want an RFC 3339 time", timestampText));
    opt.Timestamp = *t;
  }
  auto mode = parseIntegrityCheck(integrity);
  if (!mode) return usageError(mode.error());
  opt.IntegrityCheck = *mode;
  auto level = ParseLogLevel(logLevel);
  if (!level) return usageError(level.error());
  base::Logger logger(base::StderrSink(), *level);
  base::SetDefaultLogger(logger);

  // Options that cannot go together are refused before anything is opened.
  const bool byTXID = fs.IsSet("txid");
  if (byTXID && !timestampText.empty()) return usageError(Error::New("cannot specify both -txid and -timestamp"));
  if (follow && byTXID) return usageError(Error::New("cannot use follow mode with -txid"));
  if (follow && !timestampText.empty()) return usageError(Error::New("cannot use follow mode with -timestamp"));

  if (!metricsAddr.empty() && !follow) return usageError(Error::New("-metrics-addr needs -follow"));
  std::optional<MetricsAddress> metricsAt;
  if (!metricsAddr.empty()) {
    auto a = ParseMetricsAddress(metricsAddr);
    if (!a) return usageError(a.error());
    metricsAt = *a;
  }

  auto abs = base::Abs(fs.Args()[1]);
  if (!abs) return fail(abs.error());
  opt.OutputPath = *abs;
  // A mistyped local path would otherwise read as an empty replica.
  auto client = OpenReplicaArg(env.ctx, fs.Args()[0], MissingDir::kRefuse, nullptr, &logger);
  if (!client) return fail(client.error());

  // Bound once the copy's lock is held (a second follower is told who holds
  // it, not that the address is in use) and before the restore starts.
  std::unique_ptr<MetricsServer> metrics;
  if (metricsAt) {
    opt.FollowLocked = [&]() -> Error {
      auto m = MetricsServer::Start(*metricsAt, internal::DefaultRegistry(), logger);
      if (!m) return m.error();
      metrics = std::move(*m);
      return Error();
    };
  }

  base::ProgressLine progress;
  if (progress.enabled()) {
    // Called from the merging thread alone. The last line stays: a
    // follower's log lines come after it.
    opt.Progress = [&progress, done = false](const RestoreProgress& p) mutable {
      if (done) return;
      done = p.files >= p.totalFiles;
      progress.Update(progressText(p), done);
      if (done) progress.Keep();
    };
  }
  // Said as soon as the database is published, also by a follower that
  // then goes on following.
  bool reported = true;
  opt.Restored = [&](const RestoredState& state) {
    progress.Finish();
    RestoreOutcome o;
    o.output = opt.OutputPath;
    o.state = state;
    if (!timestampText.empty()) {
      o.asked = opt.Timestamp;
      findNextState(env.ctx, **client, o);
    }
    if (!o.warning.empty()) logger.Warn(o.warning, {{"txid", pgf::TXIDString(state.TXID)}});
    reported = WriteStdout(json ? outcomeJSON(o) : outcomeText(o));
  };
  Error err = Restore(env.ctx, *client, opt, logger);
  progress.Finish();
  if (err) return fail(err);
  if (!reported) return fail(Error::New("write standard output failed"));
  return 0;
}

}  // namespace

// glibc gives a thread that allocates while others hold the arenas an arena
// of its own (up to eight per core), and keeps in each what was freed there:
// a restore's fetching and frame-checking threads then hold more the busier
// the machine is (a restore of 50,000 files from a directory peaked at 58 to
// 69 MiB on a loaded machine, 48 to 52 MiB with two arenas, as fast). The
// mapping thresholds stay glibc's: a fixed one made every download buffer of
// a bucket restore a mapping of its own, a third slower.
int RunRestore(const Env& env, const std::vector<std::string>& args) {
  mallopt(M_ARENA_MAX, 2);
  return runRestore(env, args);
}

}  // namespace tarnwell::cmd
