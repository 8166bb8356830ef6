// tarnwell restore: rebuilds a database from a replica, and with -follow
// keeps it following the replica as a read-only copy.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "base/progress.h"
#include "cmd/tarnwell/commands.h"
#include "cmd/tarnwell/log_level.h"
#include "cmd/tarnwell/metrics_server.h"
#include "file/replica_client.h"
#include "gs/rfc3339.h"
#include "pgf/pgf.h"
#include "tarnwell/replica_client.h"
#include "tarnwell/restore.h"

namespace tarnwell::cmd {
namespace {

using base::Error;
using base::Errorf;

constexpr const char* kUsage =
    "Usage: tarnwell restore [flags] REPLICA OUTPUT\n\n"
    "Restores the database held by REPLICA (a local replica directory, file:// or gs:// URL) into\n"
    "OUTPUT, which must not exist. With -follow, OUTPUT then keeps following the replica as a\n"
    "read-only copy until SIGINT or SIGTERM; a follower restarted after a crash resumes from\n"
    "OUTPUT-txid.\n\nFlags:\n";

Result<std::shared_ptr<ReplicaClient>> openReplica(const std::string& replica) {
  std::shared_ptr<ReplicaClient> client;
  if (replica.find("://") != std::string::npos) {
    auto c = NewReplicaClientFromURL(replica);
    if (!c) return c.error();
    client = std::move(*c);
  } else {
    auto abs = base::Abs(replica);
    if (!abs) return abs.error();
    client = file::NewReplicaClient(*abs);
  }
  // A mistyped local path would otherwise read as an empty replica.
  if (auto* local = dynamic_cast<file::ReplicaClient*>(client.get())) {
    auto st = base::Stat(local->Path());
    if (!st || !st->is_dir) return Errorf("replica does not exist: %s", local->Path());
  }
  return client;
}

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
  return 1;
}

int runRestore(const Env& env, const std::vector<std::string>& args) {
  std::string txidText, timestampText, integrity, logLevel, metricsAddr;
  bool follow = false;
  std::chrono::nanoseconds followInterval{};
  base::FlagSet fs("restore");
  fs.SetUsageHeader(kUsage);
  fs.String("txid", &txidText, "", "restore to this TXID (16 hex digits)");
  fs.String("timestamp", &timestampText, "", "restore to the newest state created before this time (RFC 3339)");
  fs.Bool("follow", &follow, false, "keep applying new files from the replica after the restore");
  fs.Duration("follow-interval", &followInterval, std::chrono::seconds(1), "how often a follower polls the replica");
  fs.String("integrity-check", &integrity, "full", "SQLite check before publishing: none, quick or full");
  fs.String("log-level", &logLevel, "info", "trace, debug, info, warn or error");
  fs.String("metrics-addr", &metricsAddr, "",
            "with -follow, serve metrics at http://HOST:PORT/metrics (\":9090\": on 127.0.0.1 only; port 0: any "
            "free port)");
  if (Error err = fs.Parse(args)) return base::Is(err, base::ErrHelp) ? 0 : 1;
  if (fs.Args().size() != 2) {
    WriteStderr("tarnwell restore: want REPLICA and OUTPUT\n" + fs.Usage());
    return 1;
  }

  RestoreOptions opt;
  opt.Follow = follow;
  opt.FollowInterval = followInterval;
  if (!txidText.empty()) {
    auto t = pgf::ParseTXID(txidText);
    if (!t) return fail(Errorf("invalid -txid %q: want 16 hex digits", txidText));
    opt.TXID = *t;
  }
  if (!timestampText.empty()) {
    auto t = gs::ParseRFC3339(timestampText);
    if (!t) return fail(Errorf("invalid -timestamp %q: want an RFC 3339 time", timestampText));
    opt.Timestamp = *t;
  }
  auto mode = parseIntegrityCheck(integrity);
  if (!mode) return fail(mode.error());
  opt.IntegrityCheck = *mode;
  auto level = ParseLogLevel(logLevel);
  if (!level) return fail(level.error());
  base::Logger logger(base::StderrSink(), *level);
  base::SetDefaultLogger(logger);

  // Options that cannot go together are refused before anything is opened.
  if (!txidText.empty() && !timestampText.empty()) return fail(Error::New("cannot specify both -txid and -timestamp"));
  if (follow && !txidText.empty()) return fail(Error::New("cannot use follow mode with -txid"));
  if (follow && !timestampText.empty()) return fail(Error::New("cannot use follow mode with -timestamp"));

  if (!metricsAddr.empty() && !follow) return fail(Error::New("-metrics-addr needs -follow"));
  std::optional<MetricsAddress> metricsAt;
  if (!metricsAddr.empty()) {
    auto a = ParseMetricsAddress(metricsAddr);
    if (!a) return fail(a.error());
    metricsAt = *a;
  }

  auto abs = base::Abs(fs.Args()[1]);
  if (!abs) return fail(abs.error());
  opt.OutputPath = *abs;
  auto client = openReplica(fs.Args()[0]);
  if (!client) return fail(client.error());
  (*client)->SetLogger(logger);
  if (Error err = (*client)->Init(env.ctx)) return fail(err);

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
  Error err = Restore(env.ctx, *client, opt, logger);
  progress.Finish();
  if (err) return fail(err);
  return 0;
}

}  // namespace

int RunRestore(const Env& env, const std::vector<std::string>& args) { return runRestore(env, args); }

}  // namespace tarnwell::cmd
