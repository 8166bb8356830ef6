#include "tarnwell/recovery.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <queue>

#include "base/bufio.h"
#include "base/format.h"
#include "pgf/decoder.h"
#include "tarnwell/digest.h"
#include "tarnwell/sqlite_coverage.h"
#include "tarnwell/tarnwell.h"
#include "tarnwell/validated_pgf.h"

namespace tarnwell {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using pgf::TXID;

const Error ErrTxNotAvailable = Error::New("transaction not available");

// --- report -----------------------------------------------------------------

void RecoveryObject::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("level").Int(Level);
  w.Key("min_txid").String(MinTXID);
  w.Key("max_txid").String(MaxTXID);
  w.Key("size").Int(Size);
  if (!SHA256.empty()) w.Key("sha256").String(SHA256);
  if (!Error.empty()) w.Key("error").String(Error);
  w.EndObject();
}

void RecoveryReport::WriteJSONMembers(base::JsonWriter& w) const {
  w.Key("version").Int(Version);
  w.Key("status").String(Status);
  w.Key("requested_txid").String(RequestedTXID);
  if (!RecoveredTXID.empty()) w.Key("recovered_txid").String(RecoveredTXID);
  w.Key("sources").BeginArray();
  for (const auto& o : Sources) o.WriteJSON(w);
  w.EndArray();
  w.Key("rejected").BeginArray();
  for (const auto& o : Rejected) o.WriteJSON(w);
  w.EndArray();
  w.Key("zero_filled_pages").BeginArray();
  for (uint32_t p : ZeroFilledPages) w.Uint(p);
  w.EndArray();
  if (!Integrity.empty()) w.Key("integrity").String(Integrity);
  if (!ForeignKeys.empty()) w.Key("foreign_keys").String(ForeignKeys);
  if (!OutputPath.empty()) w.Key("output_path").String(OutputPath);
  if (!OutputSHA256.empty()) w.Key("output_sha256").String(OutputSHA256);
}

// --- options ----------------------------------------------------------------

Result<RecoveryOptions> prepareRecoveryOptions(RecoveryOptions opt) {
  if (opt.OutputPath.empty()) {
    if (opt.DryRun) return opt;
    return Error::New("recovery output path required");
  }
  auto abs = base::Abs(opt.OutputPath);
  if (!abs) return abs.error();
  auto st = base::Lstat(*abs);
  if (st) return Errorf("recovery output already exists: %s", *abs);
  // Only a missing path (or missing parent) is free to use; a parent that
  // is not a directory is a failure of the lookup, reported as it is.
  if (!base::IsNotExist(st.error())) return st.error();
  opt.OutputPath = *abs;
  return opt;
}

// --- chain selection --------------------------------------------------------

void sortRecoveryCandidates(std::vector<recoveryCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const recoveryCandidate& a, const recoveryCandidate& b) {
    if (a.info.MaxTXID != b.info.MaxTXID) return a.info.MaxTXID > b.info.MaxTXID;
    if (a.info.MinTXID != b.info.MinTXID) return a.info.MinTXID < b.info.MinTXID;
    return a.info.Level > b.info.Level;
  });
}

// The walk takes, at every step, the first candidate in walk order that
// starts at or before current+1 and ends after current. Candidates become
// startable in MinTXID order as current grows, and never stop being so; among
// the startable ones the first in walk order has the highest MaxTXID, so if
// it does not end after current, none does. A heap over walk positions of
// the startable candidates therefore answers each step in O(log n).
RecoveryChain selectRecoveryChain(const std::vector<recoveryCandidate>& candidates, TXID target) {
  std::vector<size_t> byMin(candidates.size());
  for (size_t i = 0; i < byMin.size(); ++i) byMin[i] = i;
  std::sort(byMin.begin(), byMin.end(), [&](size_t a, size_t b) {
    return candidates[a].info.MinTXID < candidates[b].info.MinTXID;
  });
  std::priority_queue<size_t, std::vector<size_t>, std::greater<size_t>> startable;
  RecoveryChain chain;
  size_t next = 0;
  while (chain.reached < target) {
    while (next < byMin.size() && candidates[byMin[next]].info.MinTXID <= chain.reached + 1) {
      startable.push(byMin[next++]);
    }
    if (startable.empty() || candidates[startable.top()].info.MaxTXID <= chain.reached) break;
    size_t pick = startable.top();
    startable.pop();
    chain.picks.push_back(pick);
    chain.reached = candidates[pick].info.MaxTXID;
  }
  return chain;
}

// --- RecoverReplica ---------------------------------------------------------

namespace {

// Removes the candidates' validated copies when the run returns.
struct CandidateCopies {
  std::vector<recoveryCandidate> list;
  ~CandidateCopies() {
    for (const auto& c : list) (void)base::Remove(c.path);
  }
};

struct Inventory {
  std::vector<pgf::FileInfo> files;
  TXID latest = 0;
};

Error listLevel(const Context& ctx, ReplicaClient& client, int level, Inventory& inv) {
  auto itr = client.PGFFiles(ctx, level, 0, false);
  if (!itr) return Errorf("inventory level %d: %w", level, itr.error());
  pgf::FileIterator& it = **itr;
  while (!ctx.Done() && it.Next()) {
    pgf::FileInfoPtr item = it.Item();
    if (!item || item->Level != level || item->MinTXID == 0 || item->MaxTXID < item->MinTXID) {
      (void)it.Close();
      return Error::New("invalid PGF inventory identity");
    }
    inv.files.push_back(*item);
    inv.latest = std::max(inv.latest, item->MaxTXID);
  }
  Error iterErr = it.Err();
  Error closeErr = it.Close();
  if (Error err = ctx.Err()) return err;
  if (iterErr) return Errorf("incomplete recovery inventory: %w", iterErr);
  return closeErr;
}

// Stages one listed file. Returns the candidate (accepted), nothing with the
// object appended to the report's rejections, or a fatal error.
struct StageOutcome {
  bool accepted = false;
  recoveryCandidate candidate;
  Error err;
};

StageOutcome stageCandidate(const Context& ctx, ReplicaClient& client, const pgf::FileInfo& info,
                            RecoveryReport& report) {
  StageOutcome out;
  RecoveryObject obj;
  obj.Level = info.Level;
  obj.MinTXID = pgf::TXIDString(info.MinTXID);
  obj.MaxTXID = pgf::TXIDString(info.MaxTXID);
  obj.Size = info.Size;

  auto stream = client.OpenPGFFile(ctx, info.Level, info.MinTXID, info.MaxTXID, 0, 0);
  if (!stream) {
    out.err = Errorf("read recovery source level %d %s-%s: %w", info.Level, info.MinTXID, info.MaxTXID,
                     stream.error());
    return out;
  }
  auto wrapped = newContextPGFReadCloser(ctx, std::move(*stream));
  // The engine never uses a staged file's page index; leaving it out keeps
  // memory flat however large the snapshot.
  auto staged = StagePGF(ctx, *wrapped, info.Level, info.MinTXID, info.MaxTXID, StageOptions{.keepIndex = false});
  Error closeErr = wrapped->Close();

  // The copy, if any, is closed and removed on every early return below.
  std::unique_ptr<ValidatedPGF> copy;
  if (staged) copy = std::move(*staged);
  struct CloseCopy {
    std::unique_ptr<ValidatedPGF>& c;
    ~CloseCopy() {
      if (c) (void)c->Close();
    }
  } guard{copy};

  if (Error err = ctx.Err()) {
    out.err = err;
    return out;
  }
  if (closeErr) {
    out.err = closeErr;
    return out;
  }
  if (!staged) {
    obj.Error = staged.error().message();
    report.Rejected.push_back(std::move(obj));
    return out;
  }
  auto st = copy->Stat();
  if (!st) {
    out.err = st.error();
    return out;
  }
  obj.Size = st->size;
  auto digest = SHA256Hex(*copy);
  if (!digest) {
    out.err = digest.error();
    return out;
  }
  obj.SHA256 = std::move(*digest);
  std::string path = copy->name();
  // Keep the file, release the handle: the copy now belongs to the run.
  if (Error err = copy->file().Close()) {
    (void)base::Remove(path);
    copy.reset();
    out.err = err;
    return out;
  }
  copy.reset();
  out.accepted = true;
  out.candidate = recoveryCandidate{info, std::move(obj), std::move(path)};
  return out;
}

}  // namespace

RecoveryResult RecoverReplica(const Context& ctx, ReplicaClient& client, const RecoveryOptions& given) {
  RecoveryResult res;
  RecoveryReport& report = res.report;
  auto fail = [&](Error err) {
    res.err = std::move(err);
    return std::move(res);
  };

  auto prepared = prepareRecoveryOptions(given);
  if (!prepared) return fail(prepared.error());
  const RecoveryOptions opt = std::move(*prepared);

  Inventory inv;
  for (int level = 0; level <= SnapshotLevel; ++level) {
    if (Error err = ctx.Err()) return fail(err);
    if (Error err = listLevel(ctx, client, level, inv)) return fail(err);
  }

  TXID target = opt.TXID != 0 ? opt.TXID : inv.latest;
  report.RequestedTXID = pgf::TXIDString(target);
  if (target == 0) return fail(ErrTxNotAvailable);

  CandidateCopies copies;
  for (const pgf::FileInfo& info : inv.files) {
    if (Error err = ctx.Err()) return fail(err);
    if (info.MaxTXID > target) continue;
    StageOutcome staged = stageCandidate(ctx, client, info, report);
    if (staged.err) return fail(staged.err);
    if (staged.accepted) copies.list.push_back(std::move(staged.candidate));
  }

  sortRecoveryCandidates(copies.list);
  RecoveryChain chain = selectRecoveryChain(copies.list, target);
  std::vector<recoveryCandidate> selected;
  for (size_t pick : chain.picks) {
    selected.push_back(copies.list[pick]);
    report.Sources.push_back(copies.list[pick].object);
  }
  if (chain.reached < target) {
    return fail(Errorf("cannot restore requested TXID %s: validated history stops at %s", target, chain.reached));
  }
  RecoveryResult rebuilt = reconstructRecovery(ctx, selected, target, opt, std::move(report));
  return rebuilt;
}

// --- reconstruction ---------------------------------------------------------

namespace {

class FileWriterAt final : public PageWriterAt {
 public:
  explicit FileWriterAt(base::File& f) : f_(f) {}
  base::IOResult WriteAt(base::ConstBytes p, int64_t off) override { return f_.WriteAt(p, off); }

 private:
  base::File& f_;
};

int64_t pageOffset(uint32_t pgno, uint32_t pageSize) {
  return static_cast<int64_t>(pgno - 1) * static_cast<int64_t>(pageSize);
}

// The closing steps: check with SQLite, hash, publish.
Error validateHashPublish(const Context& ctx, base::File& db, TXID target, const RecoveryOptions& opt,
                          RecoveryReport& report) {
  if (Error err = validateRecoveredSQLite(ctx, db.name())) return err;
  report.Integrity = "ok";
  report.ForeignKeys = "ok";
  report.RecoveredTXID = pgf::TXIDString(target);

  if (auto pos = db.Seek(0, SEEK_SET); !pos) return pos.error();
  contextPGFReader reader(ctx, db);
  auto digest = SHA256Hex(reader);
  if (!digest) return digest.error();
  report.OutputSHA256 = std::move(*digest);
  if (Error err = ctx.Err()) return err;

  if (opt.DryRun) {
    report.Status = "validated";
    return Error();
  }
  if (Error err = db.Close()) return err;
  PublishResult pub = publishRecoveryFile(ctx, db.name(), opt.OutputPath, syncDir);
  if (pub.linked) report.OutputPath = opt.OutputPath;
  if (pub.err) return pub.err;
  report.Status = "restored";
  return Error();
}

}  // namespace

RecoveryResult reconstructRecovery(const Context& ctx, const std::vector<recoveryCandidate>& selected, TXID target,
                                   const RecoveryOptions& opt, RecoveryReport report) {
  RecoveryResult res{std::move(report), Error()};
  std::string dir = opt.OutputPath.empty() ? base::TempDir() : base::PathDir(opt.OutputPath);
  auto created = base::CreateTemp(dir, ".orvane-recovery-*.sqlite");
  if (!created) {
    res.err = created.error();
    return res;
  }
  base::File db = std::move(*created);
  const std::string tmpPath = db.name();
  struct Cleanup {
    base::File& db;
    const std::string& path;
    ~Cleanup() {
      if (db.is_open()) (void)db.Close();
      (void)base::Remove(path);
      (void)base::Remove(path + "-wal");
      (void)base::Remove(path + "-shm");
    }
  } cleanup{db, tmpPath};

  pgf::Header header;
  PageSet present;
  for (const recoveryCandidate& c : selected) {
    if (Error err = ctx.Err()) {
      res.err = err;
      return res;
    }
    auto src = base::File::OpenRead(c.path);
    if (!src) {
      res.err = src.error();
      return res;
    }
    base::BufferedReader buffered(*src);
    AppliedHeader applied = applyRecoveryPGF(ctx, db, buffered, header.PageSize, present);
    Error closeErr = src->Close();
    if (applied.err) {
      res.err = applied.err;
      return res;
    }
    if (closeErr) {
      res.err = closeErr;
      return res;
    }
    header = applied.header;
  }

  PagePresentFunc isPresent = [&](uint32_t p) { return present.Contains(p); };
  PageReadFunc readPage = [&](uint32_t p) -> Result<std::vector<uint8_t>> {
    if (Error err = ctx.Err()) return err;
    std::vector<uint8_t> buf(header.PageSize);
    base::IOResult r = db.ReadAt(base::Bytes(buf), pageOffset(p, header.PageSize));
    if (r.err) return r.err;
    return buf;
  };
  auto missing = missingSQLitePages(ctx, header.PageSize, header.Commit, isPresent, readPage);
  if (!missing) {
    res.err = Errorf("recovery page coverage: %w", missing.error());
    return res;
  }
  res.report.ZeroFilledPages = std::move(*missing);
  FileWriterAt writer(db);
  if (Error err = zeroRecoveryPages(ctx, writer, header.PageSize, res.report.ZeroFilledPages)) {
    res.err = err;
    return res;
  }
  if (Error err = db.Sync()) {
    res.err = err;
    return res;
  }
  res.err = validateHashPublish(ctx, db, target, opt, res.report);
  return res;
}

AppliedHeader applyRecoveryPGF(const Context& ctx, base::File& dst, base::Reader& src, uint32_t pageSize,
                               PageSet& present) {
  AppliedHeader out;
  pgf::Decoder dec(src);
  // The copy was checked when it was staged; Close reads its index only to
  // verify the file, so the entries need not be kept.
  dec.SetPageIndexVisitor([](uint32_t, const pgf::PageIndexElem&) {});
  if (Error err = dec.DecodeHeader()) {
    out.err = err;
    return out;
  }
  out.header = dec.Header();
  const pgf::Header& h = out.header;
  if (pageSize != 0 && pageSize != h.PageSize) {
    out.err = Error::New("recovery source page size changed");
    return out;
  }
  if (h.IsSnapshot()) {
    if (Error err = dst.Truncate(0)) {
      out.err = err;
      return out;
    }
    present.Clear();
  }
  std::vector<uint8_t> buf(h.PageSize);
  for (;;) {
    if (Error err = ctx.Err()) {
      out.err = err;
      return out;
    }
    pgf::PageHeader ph;
    Error err = dec.DecodePage(ph, base::Bytes(buf));
    if (err == base::ErrEOF) {  // the end of the pages, by identity
      if (Error cerr = dec.Close()) {
        out.err = cerr;
        return out;
      }
      if (Error terr = dst.Truncate(static_cast<int64_t>(h.Commit) * h.PageSize)) {
        out.err = terr;
        return out;
      }
      present.TruncateAbove(h.Commit);
      return out;
    }
    if (err) {
      out.err = err;
      return out;
    }
    base::IOResult w = dst.WriteAt(base::ConstBytes(buf), pageOffset(ph.Pgno, h.PageSize));
    if (w.err) {
      out.err = w.err;
      return out;
    }
    present.Add(ph.Pgno);
  }
}

Error zeroRecoveryPages(const Context& ctx, PageWriterAt& dst, uint32_t pageSize, const std::vector<uint32_t>& pages) {
  if (Error err = ctx.Err()) return err;
  if (pages.empty()) return Error();
  std::vector<uint8_t> zero(pageSize, 0);
  for (uint32_t p : pages) {
    if (Error err = ctx.Err()) return err;
    base::IOResult w = dst.WriteAt(base::ConstBytes(zero), pageOffset(p, pageSize));
    if (w.err) return w.err;
    if (w.n < pageSize) return base::ErrShortWrite;
  }
  return Error();
}

// --- validation and publication ---------------------------------------------

std::string recoverySQLiteURI(const std::string& absPath) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : absPath) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-._~$&+,/:;=@", c) != nullptr;
    if (keep && c != 0) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 15]);
    }
  }
  uri += "?mode=ro&immutable=1";
  return uri;
}

namespace {

Error sqliteError(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error::New(msg ? msg : sqlite3_errstr(rc));
}

struct SQLiteHandle {
  sqlite3* db = nullptr;
  ~SQLiteHandle() { sqlite3_close_v2(db); }
};
struct Statement {
  sqlite3_stmt* st = nullptr;
  ~Statement() { sqlite3_finalize(st); }
};

}  // namespace

Error validateRecoveredSQLite(const Context& ctx, const std::string& path) {
  auto abs = base::Abs(path);
  if (!abs) return abs.error();
  SQLiteHandle h;
  int rc = sqlite3_open_v2(recoverySQLiteURI(*abs).c_str(), &h.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) return sqliteError(h.db, rc);
  // Long checks stop when the run is cancelled.
  sqlite3_progress_handler(
      h.db, 10000, [](void* c) -> int { return static_cast<const Context*>(c)->Done() ? 1 : 0; },
      const_cast<Context*>(&ctx));
  rc = sqlite3_exec(h.db, "PRAGMA trusted_schema=OFF", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return ctx.Done() ? ctx.Err() : sqliteError(h.db, rc);

  {
    Statement q;
    rc = sqlite3_prepare_v2(h.db, "PRAGMA integrity_check", -1, &q.st, nullptr);
    if (rc != SQLITE_OK) return Errorf("recovery integrity check: %w", sqliteError(h.db, rc));
    rc = sqlite3_step(q.st);
    if (rc != SQLITE_ROW) {
      if (Error err = ctx.Err()) return err;
      Error why = rc == SQLITE_DONE ? Error::New("no rows in result set") : sqliteError(h.db, rc);
      return Errorf("recovery integrity check: %w", why);
    }
    const unsigned char* text = sqlite3_column_text(q.st, 0);
    std::string first = text ? reinterpret_cast<const char*>(text) : "";
    if (first != "ok") return Errorf("recovery integrity check: %s", first);
  }
  {
    Statement q;
    rc = sqlite3_prepare_v2(h.db, "PRAGMA foreign_key_check", -1, &q.st, nullptr);
    if (rc != SQLITE_OK) return Errorf("recovery foreign-key check: %w", sqliteError(h.db, rc));
    rc = sqlite3_step(q.st);
    if (rc == SQLITE_ROW) return Error::New("recovery foreign-key check failed");
    if (rc != SQLITE_DONE) {
      if (Error err = ctx.Err()) return err;
      return Errorf("recovery foreign-key check: %w", sqliteError(h.db, rc));
    }
  }
  return Error();
}

PublishResult publishRecoveryFile(const Context& ctx, const std::string& source, const std::string& output,
                                  const SyncDirFunc& syncDirectory) {
  if (Error err = ctx.Err()) return {false, err};
  if (Error err = base::Link(source, output)) return {false, Errorf("publish recovered database: %w", err)};
  if (Error err = syncDirectory(base::PathDir(output))) {
    return {true, Errorf("recovered database exists at %s but publication durability is unconfirmed: %w", output,
                         err)};
  }
  return {true, ctx.Err()};
}

}  // namespace tarnwell
