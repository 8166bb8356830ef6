// tarnwell check: a health check for cron and monitoring systems. It asks
// three questions of a replicated database (is a replicate process running
// for it, has the newest committed state been captured, has that state
// reached the replica) and waits up to a timeout for the last two. One line
// per finding; the exit status follows the monitoring plugins' convention
// (0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN for a usage error).
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "cmd/tarnwell/commands.h"
#include "cmd/tarnwell/db_arg.h"
#include "cmd/tarnwell/replica_arg.h"
#include "internal/file_lock.h"
#include "pgf/pgf.h"
#include "tarnwell/replica/replica_summary.h"
#include "tarnwell/replication/db.h"
#include "tarnwell/replication/replication_state.h"
#include "tarnwell/replication/wal_reader.h"

namespace tarnwell::cmd {

namespace {

using Clock = std::chrono::steady_clock;

// The least time a listing of the replica is given.
constexpr auto kMinListTime = std::chrono::seconds(10);

const char* const kUsage =
    "Usage: tarnwell check [-json] [-meta-dir DIR] [-timeout D] DB\n\n"
    "Checks, for cron or a monitoring system, that a tarnwell replicate process is\n"
    "running for DB, that the newest state committed to DB when the check starts\n"
    "has been captured into its metadata directory and that it has reached the\n"
    "replica, waiting up to -timeout for the last two. Prints one line per finding\n"
    "(OK, WARNING or CRITICAL and what was found) or, with -json, one document.\n"
    "Exit status 0 when all is well, 1 for a warning, 2 for a critical finding,\n"
    "3 for a usage error, as monitoring plugins do.\n\n"
    "Flags:\n";

enum class Severity { kOK = 0, kWarning = 1, kCritical = 2 };

const char* severityName(Severity s) {
  static constexpr const char* kNames[] = {"OK", "WARNING", "CRITICAL"};
  return kNames[static_cast<int>(s)];
}

struct Finding {
  std::string check;  // "running", "captured", "replica"
  Severity severity;
  std::string message;
};

// The newest committed state of a database: where its log's committed
// transactions end (the generation's salts and the end of its last commit
// frame) or, when the log holds no commit (missing, cut to nothing, or
// checkpointed and restarted by another process), when the database file
// itself last changed.
struct CommittedState {
  bool inLog = false;
  uint32_t salt1 = 0, salt2 = 0;
  int64_t end = 0;
  std::chrono::system_clock::time_point fileChanged{};
};

base::Result<CommittedState> readCommittedState(const base::Context& ctx, const std::string& dbPath,
                                                const std::string& walPath) {
  CommittedState c;
  auto dbst = base::Stat(dbPath);
  if (!dbst) return dbst.error();
  c.fileChanged = dbst->mtime;
  auto f = base::File::OpenRead(walPath);
  if (!f) {
    if (base::IsNotExist(f.error())) return c;
    return f.error();
  }
  auto st = f->Stat();
  if (!st) return st.error();
  if (st->size < WALHeaderSize) return c;
  auto r = WALReader::New(*f, base::DefaultLogger());
  if (!r) return base::Errorf("read log header: %w", r.error());
  auto m = r->PageMap(ctx);
  if (!m) return base::Errorf("read log: %w", m.error());
  if (m->endOffset == 0) return c;
  c.inLog = true;
  c.salt1 = r->Salt1();
  c.salt2 = r->Salt2();
  c.end = m->endOffset;
  return c;
}

// The newest local level-0 file: its TXID and the log position it records.
struct LocalPos {
  pgf::TXID txid = 0;
  pgf::Header header;
};

base::Result<LocalPos> readLocalPos(DB& db) {
  auto newest = db.MaxPGF();
  if (!newest) return newest.error();
  LocalPos p;
  p.txid = newest->max;
  if (p.txid == 0) return p;
  auto f = base::File::OpenRead(db.PGFPath(0, newest->min, newest->max));
  if (!f) return f.error();
  pgf::PeekResult peek = pgf::PeekHeader(*f);
  if (peek.err)
    return base::Errorf("read header of local file %s: %w", pgf::FormatFilename(newest->min, newest->max), peek.err);
  p.header = peek.header;
  return p;
}

// Whether `local` holds every transaction committed in `target`. A file of
// the same log generation holds them when it reaches the commit's end; one
// of another generation only when it was written after the check began
// (the engine captures a generation before the log may start over). When
// the log holds no commit, everything is in the database file, which a file
// captured after the file last changed holds.
bool captures(const LocalPos& local, pgf::TXID startTXID, const CommittedState& target) {
  if (local.txid == 0) return false;
  if (local.txid > startTXID) return true;
  const pgf::Header& h = local.header;
  if (!target.inLog) {
    return std::chrono::milliseconds(h.Timestamp) >=
           std::chrono::duration_cast<std::chrono::milliseconds>(target.fileChanged.time_since_epoch());
  }
  return h.WALSalt1 == target.salt1 && h.WALSalt2 == target.salt2 && h.WALOffset + h.WALSize >= target.end;
}

struct Check {
  DBArg db;
  std::chrono::nanoseconds timeout{};
  // Set once the replicate process seen at the start no longer holds the
  // metadata directory: nothing captures or uploads any more.
  bool stopped = false;
  std::vector<Finding> findings;
  pgf::TXID localTXID = 0;
  std::optional<pgf::TXID> replicaTXID;

  Severity Worst() const {
    Severity w = Severity::kOK;
    for (const Finding& f : findings) w = std::max(w, f.severity);
    return w;
  }
  void Add(const char* check, Severity s, std::string message) { findings.push_back({check, s, std::move(message)}); }
};

// Sleeps until the next poll; false once the deadline or the command's
// context has passed.
bool nextPoll(const base::Context& ctx, Clock::time_point deadline) {
  if (Clock::now() >= deadline) return false;
  auto wait = std::min<Clock::duration>(std::chrono::milliseconds(200), deadline - Clock::now());
  return !ctx.WaitFor(std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
}

// Whether the replicate process seen at the start has let go of the
// metadata directory since (a failure to look is not taken for a stop).
bool replicateStopped(Check& c) {
  if (c.stopped) return true;
  auto held = internal::AdvisoryLockHeld(base::PathJoin(c.db.metaDir, MetaLockFileName));
  if (held && !*held) {
    c.stopped = true;
    c.findings.front() = {"running", Severity::kCritical,
                          "the replicate process for " + c.db.path + " stopped during the check"};
  }
  return c.stopped;
}

// Sleeps until the next poll while the replicate process runs; false once
// the deadline or the command's context has passed, or the process is gone.
bool waitForReplicate(const base::Context& ctx, Check& c, bool running, Clock::time_point deadline) {
  return running && nextPoll(ctx, deadline) && !replicateStopped(c);
}

// Waits for the state committed when the check began to be captured; the
// TXID that holds it, or nullopt (with a finding) when it was not.
std::optional<pgf::TXID> checkCaptured(const base::Context& ctx, Check& c, bool running, Clock::time_point deadline) {
  DB db(c.db.path);
  db.SetMetaPath(c.db.metaDir);
  if (auto st = base::Stat(c.db.path); !st) {
    c.Add("captured", Severity::kCritical,
          base::IsNotExist(st.error()) ? "the database " + c.db.path + " does not exist"
                                       : "the database: " + st.error().message());
    return std::nullopt;
  }
  // The target first: a file written after the local state is read then
  // began after the target was taken, and holds it.
  auto target = readCommittedState(ctx, c.db.path, db.WALPath());
  if (!target) {
    c.Add("captured", Severity::kCritical, "cannot read the database's log: " + target.error().message());
    return std::nullopt;
  }
  auto start = readLocalPos(db);
  if (!start) {
    c.Add("captured", Severity::kCritical, "cannot read the local state: " + start.error().message());
    return std::nullopt;
  }
  c.localTXID = start->txid;
  for (LocalPos local = *start;;) {
    c.localTXID = local.txid;
    if (captures(local, start->txid, *target)) {
      c.Add("captured", Severity::kOK, base::Format("the newest committed state is captured, TXID %s", local.txid));
      return local.txid;
    }
    // Nothing captures while no process runs.
    if (!waitForReplicate(ctx, c, running, deadline)) break;
    auto next = readLocalPos(db);
    if (next) local = *next;  // a file renamed in between is read next time
  }
  std::string why = !running    ? std::string(", and no replicate process runs to capture it")
                    : c.stopped ? std::string(" before the replicate process stopped")
                                : " within " + base::FormatDuration(c.timeout);
  c.Add("captured", Severity::kCritical,
        base::Format("the state committed at the start of the check was not captured%s (local TXID %s)", why,
                     pgf::TXIDString(c.localTXID)));
  return std::nullopt;
}

// The newest local TXID now (the capture goes on while the replica is
// listed); the one last read when it cannot be read again.
pgf::TXID newestLocalTXID(Check& c) {
  DB db(c.db.path);
  db.SetMetaPath(c.db.metaDir);
  if (auto m = db.MaxPGF(); m && m->max > c.localTXID) c.localTXID = m->max;
  return c.localTXID;
}

// Waits for the replica the replication state names to reach `want`.
void checkReplica(const base::Context& ctx, Check& c, pgf::TXID want, bool running, Clock::time_point deadline) {
  // A process that has just started records its replica after its first
  // upload run.
  auto recorded = ReadReplicationState(c.db.metaDir);
  while (recorded && !*recorded && waitForReplicate(ctx, c, running, deadline)) {
    recorded = ReadReplicationState(c.db.metaDir);
  }
  if (!recorded) {
    c.Add("replica", Severity::kCritical, "cannot read the replication state: " + recorded.error().message());
    return;
  }
  if (!*recorded) {
    c.Add("replica", Severity::kCritical, "no upload has been recorded yet: the replica is unknown");
    return;
  }
  const std::string url = (*recorded)->Replica;
  std::string lastError;
  for (;;) {
    // A capture confirmed at the last moment still leaves the listing
    // time of its own.
    auto [listCtx, cancel] = base::WithDeadline(ctx, std::max(deadline, Clock::now() + kMinListTime));
    auto got = ReplicaNewestTXID(listCtx, url);
    cancel();
    if (got) {
      c.replicaTXID = *got;
      lastError.clear();
      if (*got >= want) break;
    } else {
      lastError = got.error().message();
    }
    if (!waitForReplicate(ctx, c, running, deadline)) break;
  }
  // The replica's newest TXID came from the local files: a running process
  // whose local state is read in the middle of a change (a reset that
  // starts it over after the replica's newest TXID) shows it behind for a
  // moment. Only one that stays behind was passed by someone else.
  if (lastError.empty() && *c.replicaTXID >= want) {
    while (*c.replicaTXID > newestLocalTXID(c) && waitForReplicate(ctx, c, running, deadline)) {
    }
  }
  // The newest TXID alone says nothing of the files before it: a replica
  // that lost one of them (deleted by hand, a damaged bucket) holds the
  // newest file and cannot restore it.
  std::optional<ReplicaSummary> summary;
  if (lastError.empty() && *c.replicaTXID >= want) {
    auto [listCtx, cancel] = base::WithDeadline(ctx, std::max(deadline, Clock::now() + kMinListTime));
    auto client = OpenReplicaArg(listCtx, url, MissingDir::kRefuse);
    auto s = client ? SummarizeReplica(listCtx, **client) : base::Result<ReplicaSummary>(client.error());
    cancel();
    if (s) {
      summary = std::move(*s);
      c.replicaTXID = summary->NewestTXID;
    } else {
      lastError = s.error().message();
    }
  }
  if (!lastError.empty()) {
    c.Add("replica", Severity::kCritical, "the replica " + url + " cannot be listed: " + lastError);
  } else if (summary && !SpansContain(summary->Reachable, *c.replicaTXID)) {
    c.Add("replica", Severity::kCritical,
          base::Format("the replica %s holds TXID %s, but no chain of its files reaches it: a restore cannot reach "
                       "the newest state (tarnwell verify names what is missing)",
                       url, pgf::TXIDString(*c.replicaTXID)));
  } else if (*c.replicaTXID < want) {
    c.Add("replica", Severity::kCritical,
          c.stopped
              ? base::Format("the replica %s is at TXID %s: TXID %s did not reach it before the replicate "
                             "process stopped",
                             url, pgf::TXIDString(*c.replicaTXID), pgf::TXIDString(want))
              : base::Format("the replica %s is at TXID %s: TXID %s did not reach it within %s", url,
                             pgf::TXIDString(*c.replicaTXID), pgf::TXIDString(want), base::FormatDuration(c.timeout)));
  } else if (*c.replicaTXID > newestLocalTXID(c)) {
    // Another history, or another process, wrote past this one.
    c.Add("replica", Severity::kWarning,
          base::Format("the replica %s is at TXID %s, ahead of the local state (TXID %s)", url,
                       pgf::TXIDString(*c.replicaTXID), pgf::TXIDString(c.localTXID)));
  } else {
    c.Add("replica", Severity::kOK, base::Format("the replica %s holds TXID %s", url, pgf::TXIDString(*c.replicaTXID)));
  }
}

std::string checkJSON(const Check& c) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("status").String(severityName(c.Worst()));
  w.Key("db").String(c.db.path);
  w.Key("meta_dir").String(c.db.metaDir);
  w.Key("local_txid").String(pgf::TXIDString(c.localTXID));
  w.Key("replica_txid");
  if (c.replicaTXID) {
    w.String(pgf::TXIDString(*c.replicaTXID));
  } else {
    w.Null();
  }
  w.Key("findings").BeginArray();
  for (const Finding& f : c.findings) {
    w.BeginObject().Key("check").String(f.check).Key("status").String(severityName(f.severity));
    w.Key("message").String(f.message).EndObject();
  }
  w.EndArray().EndObject();
  return w.Take() + "\n";
}

std::string checkText(const Check& c) {
  std::string out;
  for (const Finding& f : c.findings) out += std::string(severityName(f.severity)) + ": " + f.message + "\n";
  return out;
}

}  // namespace

int RunCheck(const Env& env, const std::vector<std::string>& args) {
  constexpr int kUsageError = 3;
  base::FlagSet fs("tarnwell check");
  fs.SetUsageHeader(kUsage);
  bool json = false;
  std::string metaDir;
  Check c;
  fs.Bool("json", &json, false, "print one JSON document");
  MetaDirFlag(fs, &metaDir);
  fs.Duration("timeout", &c.timeout, std::chrono::seconds(30),
              "time the newest state may take to be captured and reach the replica");
  if (base::Error err = fs.Parse(args)) return base::Is(err, base::ErrHelp) ? 0 : kUsageError;
  if (fs.Args().size() != 1) {
    WriteStderr("tarnwell check: want DB\n" + fs.Usage());
    return kUsageError;
  }
  if (c.timeout <= std::chrono::nanoseconds(0)) {
    WriteStderr("tarnwell check: -timeout must be positive\n");
    return kUsageError;
  }
  auto dbArg = ResolveDBArg(fs.Args()[0], metaDir);
  if (!dbArg) {
    WriteStderr("tarnwell check: " + dbArg.error().message() + "\n");
    return kUsageError;
  }
  c.db = *dbArg;
  const Clock::time_point deadline = Clock::now() + c.timeout;

  if (base::Error err = CheckMetaDirExists(c.db)) {
    c.Add("running", Severity::kCritical, err.message());
  } else {
    auto running = internal::AdvisoryLockHeld(base::PathJoin(c.db.metaDir, MetaLockFileName));
    if (!running) {
      c.Add("running", Severity::kCritical, "cannot tell whether replicate runs: " + running.error().message());
    } else if (*running) {
      c.Add("running", Severity::kOK, "a replicate process holds " + c.db.metaDir);
    } else {
      c.Add("running", Severity::kCritical, "no replicate process is running for " + c.db.path);
    }
    const bool isRunning = running && *running;
    if (auto captured = checkCaptured(env.ctx, c, isRunning, deadline)) {
      checkReplica(env.ctx, c, *captured, isRunning, deadline);
    }
  }
  if (env.ctx.Done()) {
    WriteStderr("tarnwell check: " + env.ctx.Err().message() + "\n");
    return static_cast<int>(Severity::kCritical);
  }
  if (!WriteStdout(json ? checkJSON(c) : checkText(c))) {
    WriteStderr("tarnwell check: write standard output failed\n");
    return static_cast<int>(Severity::kCritical);
  }
  return static_cast<int>(c.Worst());
}

}  // namespace tarnwell::cmd
