// tarnwell status: how far a database's replication has got. It reads the
// metadata directory (the newest level-0 file's TXID and the replication
// state the replicating process records) and lists the replica for its
// newest TXID; it writes nothing and holds no lock (it looks whether the
// replicating process holds the metadata directory's), so it runs beside a
// replicating process without disturbing it.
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
#include "objstore/rfc3339.h"
#include "tarnwell/replication/db.h"
#include "tarnwell/replication/history.h"
#include "tarnwell/replication/replication_state.h"

namespace tarnwell::cmd {

namespace {

const char* const kUsage =
    "Usage: tarnwell status [-json] [-meta-dir DIR] [-timeout D] DB\n\n"
    "Shows how far the replication of DB has got: whether a tarnwell replicate\n"
    "process is running for it, the TXID its metadata directory has captured, the\n"
    "replica it replicates to and that replica's newest TXID, whether the two are\n"
    "in sync (in TXID and page size, a problem line says why not; unknown while\n"
    "the replica cannot be listed), and when the last upload succeeded. It writes\n"
    "nothing and disturbs no replicating process. An\n"
    "unreachable replica is reported, with what the last upload recorded. Exit\n"
    "status 0 when it could report, 1 when DB has no metadata directory or its\n"
    "replication never started (nothing captured, no upload recorded).\n\n"
    "Flags:\n";

struct Status {
  DBArg db;
  // Whether a replicate process holds the metadata directory; unknown when
  // its lock file cannot be looked at (another user's directory, say).
  std::optional<bool> running;
  pgf::TXID local = 0;
  // The history the metadata directory records ("none", "new" after reset).
  std::string history = "none";
  std::optional<ReplicationState> recorded;
  // The replica's newest TXID as listed now; unset when it could not be.
  std::optional<pgf::TXID> replicaTXID;
  // Why the replica is unknown or could not be listed.
  std::string replicaError;
  // Page sizes of the database file, of the newest local file and of the
  // replica's newest file; 0 when unknown.
  uint32_t dbPageSize = 0, localPageSize = 0, replicaPageSize = 0;

  // Why the replica cannot restore what the database now holds, though the
  // TXIDs may agree: a history has one page size.
  std::string Problem() const {
    if (dbPageSize && localPageSize && dbPageSize != localPageSize) {
      return base::Format(
          "the database's page size %d is not its captured history's %d: replicate refuses to "
          "continue that history",
          dbPageSize, localPageSize);
    }
    if (replicaPageSize && localPageSize && replicaPageSize != localPageSize) {
      return base::Format("the replica's newest file has page size %d, the local state %d", replicaPageSize,
                          localPageSize);
    }
    // The newest local file may be unreadable (damaged, emptied): the
    // database itself still says what replicate will refuse.
    if (dbPageSize && replicaPageSize && dbPageSize != replicaPageSize) {
      return base::Format(
          "the database's page size %d is not the replica's history's %d: replicate refuses to "
          "continue that history",
          dbPageSize, replicaPageSize);
    }
    return "";
  }
  // Unknown unless the replica could be listed now.
  std::optional<bool> InSync() const {
    if (!replicaTXID) return std::nullopt;
    return *replicaTXID == local && local != 0 && Problem().empty();
  }
  bool noRecord = false;  // no replication state at all (not one that cannot be read)
  bool NeverStarted() const { return local == 0 && noRecord; }
};

// The page size in a SQLite database file's header (a big-endian 16-bit
// field at offset 16; 1 stands for 65536); 0 when it cannot be read.
uint32_t databasePageSize(const std::string& path) {
  auto f = base::File::OpenRead(path);
  if (!f) return 0;
  uint8_t b[2];
  if (base::IOResult r = f->ReadAt(b, 16); r.n != 2) return 0;
  uint32_t v = uint32_t{b[0]} << 8 | b[1];
  return v == 1 ? 65536 : v;
}

uint32_t filePageSize(const std::string& path) {
  auto f = base::File::OpenRead(path);
  if (!f) return 0;
  pgf::PeekResult peek = pgf::PeekHeader(*f);
  return peek.err ? 0 : peek.header.PageSize;
}

std::string timeText(base::SysTime t) {
  return objstore::FormatRFC3339(std::chrono::time_point_cast<std::chrono::milliseconds>(t));
}

// The replica named by the recorded state, listed for its newest TXID over
// every level (a compacted replica keeps it above level 0).
void listReplica(const base::Context& ctx, Status& s) {
  if (!s.recorded) return;
  // The newest file's header gives its page size too; a header that cannot
  // be read leaves that unknown, not the replica.
  if (auto client = OpenReplicaArg(ctx, s.recorded->Replica, MissingDir::kRefuse)) {
    if (auto head = ReadReplicaHead(ctx, **client)) {
      s.replicaTXID = *head ? (*head)->file.MaxTXID : 0;
      if (*head) s.replicaPageSize = (*head)->header.PageSize;
      return;
    }
  }
  auto txid = ReplicaNewestTXID(ctx, s.recorded->Replica);
  if (!txid) {
    s.replicaError = txid.error().message();
    return;
  }
  s.replicaTXID = *txid;
}

std::string statusJSON(const Status& s) {
  auto txidOrNull = [](base::JsonWriter& w, std::optional<pgf::TXID> t) {
    if (t) {
      w.String(pgf::TXIDString(*t));
    } else {
      w.Null();
    }
  };
  base::JsonWriter w;
  w.BeginObject();
  w.Key("db").String(s.db.path);
  w.Key("meta_dir").String(s.db.metaDir);
  w.Key("replicate_running");
  if (s.running) {
    w.Bool(*s.running);
  } else {
    w.Null();
  }
  w.Key("local_txid").String(pgf::TXIDString(s.local));
  w.Key("history").String(s.history);
  w.Key("replica");
  if (s.recorded) {
    w.String(s.recorded->Replica);
  } else {
    w.Null();
  }
  w.Key("replica_reachable").Bool(s.replicaTXID.has_value());
  w.Key("replica_txid");
  txidOrNull(w, s.replicaTXID);
  if (!s.replicaError.empty()) w.Key("replica_error").String(s.replicaError);
  w.Key("recorded_replica_txid");
  txidOrNull(w, s.recorded ? std::optional<pgf::TXID>(s.recorded->ReplicaTXID) : std::nullopt);
  w.Key("last_upload_at");
  if (s.recorded) {
    w.String(timeText(s.recorded->LastUploadAt));
  } else {
    w.Null();
  }
  w.Key("in_sync");
  if (auto in = s.InSync()) {
    w.Bool(*in);
  } else {
    w.Null();
  }
  if (std::string p = s.Problem(); !p.empty()) w.Key("problem").String(p);
  w.EndObject();
  return w.Take() + "\n";
}

std::string statusText(const Status& s) {
  std::string out;
  auto line = [&](const char* label, const std::string& value) {
    std::string l = std::string(label) + ":";
    out += l + std::string(l.size() < 15 ? 15 - l.size() : 1, ' ') + value + "\n";
  };
  auto txid = [](pgf::TXID t) { return t ? pgf::TXIDString(t) : std::string("none"); };
  line("database", s.db.path);
  line("metadata dir", s.db.metaDir);
  line("replicate", !s.running ? "unknown" : *s.running ? "running" : "not running");
  line("local TXID", txid(s.local));
  line("history", s.history);
  if (s.recorded) {
    line("replica", s.recorded->Replica);
    line("replica TXID", s.replicaTXID ? txid(*s.replicaTXID) : "unreachable: " + s.replicaError);
    line("last upload",
         timeText(s.recorded->LastUploadAt) + " (replica TXID " + txid(s.recorded->ReplicaTXID) + " then)");
  } else {
    line("replica", "unknown: " + s.replicaError);
    line("replica TXID", "unknown");
    line("last upload", "none recorded");
  }
  auto in = s.InSync();
  line("in sync", in ? (*in ? "yes" : "no") : "unknown (the replica could not be listed)");
  if (std::string p = s.Problem(); !p.empty()) line("problem", p);
  return out;
}

int fail(const std::string& msg) {
  WriteStderr("tarnwell status: " + msg + "\n");
  return 1;
}

}  // namespace

int RunStatus(const Env& env, const std::vector<std::string>& args) {
  base::FlagSet fs("tarnwell status");
  fs.SetUsageHeader(kUsage);
  bool json = false;
  std::string metaDir;
  std::chrono::nanoseconds timeout{};
  fs.Bool("json", &json, false, "print one JSON document");
  MetaDirFlag(fs, &metaDir);
  fs.Duration("timeout", &timeout, std::chrono::seconds(30), "time the replica's listing may take");
  if (base::Error err = fs.Parse(args)) return base::Is(err, base::ErrHelp) ? 0 : 2;
  if (fs.Args().size() != 1) {
    WriteStderr("tarnwell status: want DB\n" + fs.Usage());
    return 2;
  }
  if (timeout <= std::chrono::nanoseconds(0)) {
    WriteStderr("tarnwell status: -timeout must be positive\n");
    return 2;
  }

  Status s;
  auto dbArg = ResolveDBArg(fs.Args()[0], metaDir);
  if (!dbArg) return fail(dbArg.error().message());
  s.db = *dbArg;
  if (base::Error err = CheckMetaDirExists(s.db)) return fail(err.message());

  // The newest level-0 file by name alone: the replicating process checks
  // its files, and reading a snapshot through would take long on a large
  // database.
  DB db(s.db.path);
  db.SetMetaPath(s.db.metaDir);
  auto newest = db.MaxPGF();
  if (!newest) return fail("local state: " + newest.error().message());
  s.local = newest->max;
  if (auto h = ReadLocalHistory(s.db.metaDir); !h) {
    s.history = "unreadable: " + h.error().message();
  } else if (h->startNew) {
    s.history = "new (the next replicate starts one)";
  } else {
    s.history = HistoryString(h->current);
  }
  if (s.local != 0) {
    s.localPageSize = filePageSize(db.PGFPath(0, newest->min, newest->max));
    s.dbPageSize = databasePageSize(s.db.path);
  }
  if (auto running = internal::AdvisoryLockHeld(base::PathJoin(s.db.metaDir, MetaLockFileName))) s.running = *running;

  auto recorded = ReadReplicationState(s.db.metaDir);
  if (!recorded) {
    s.replicaError = recorded.error().message();
  } else if (!*recorded) {
    s.replicaError = "no upload recorded yet";
    s.noRecord = true;
  } else {
    s.recorded = **recorded;
    auto [ctx, cancel] = base::WithTimeout(env.ctx, timeout);
    listReplica(ctx, s);
    cancel();
    if (base::Error err = env.ctx.Err()) return fail(err.message());
  }

  if (!WriteStdout(json ? statusJSON(s) : statusText(s))) return fail("write standard output failed");
  if (s.NeverStarted()) {
    WriteStderr("tarnwell status: the replication of " + s.db.path +
                " never started: nothing captured, no upload recorded\n");
    return 1;
  }
  return 0;
}

}  // namespace tarnwell::cmd
