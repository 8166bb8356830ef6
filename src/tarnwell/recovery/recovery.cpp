#include "tarnwell/recovery/recovery.h"

#include <new>

#include "base/file.h"
#include "base/scope_guard.h"
#include "tarnwell/recovery/digest.h"
#include "tarnwell/recovery/recovery_checksums.h"
#include "tarnwell/recovery/recovery_inventory.h"
#include "tarnwell/recovery/validated_pgf.h"

namespace tarnwell {

using base::Context;
using base::Error;
using base::Result;
using pgf::TXID;

const Error ErrTxNotAvailable = Error::New("transaction not available");

namespace {

// Whether every byte of the rebuilt file is fixed by the state it claims to
// be: no page was zero-filled and the database has no free pages. A free
// page's bytes are not: a writer may leave a page out of a file once it is a
// free-list leaf, so the page keeps older bytes than the writer's own
// database holds, and a zero-filled page holds none of them.
Result<bool> comparableWithItsChecksum(base::File& db, const RecoveryReport& report) {
  if (!report.ZeroFilledPages.empty()) return false;
  uint8_t count[4];
  base::IOResult r = db.ReadAt(base::Bytes(count, sizeof count), 36);  // the free-list page count
  if (r.err) return base::Is(r.err, base::ErrEOF) ? Result<bool>(false) : Result<bool>(r.err);
  return pgf::GetU32(count) == 0;
}

// Hashes the rebuilt file from its start. Where the file can be compared
// with the last file's post-apply checksum, the same pass proves it is the
// state that file names.
Error hashRebuilt(const Context& ctx, base::File& db, const RebuiltDatabase& rebuilt, const pgf::FileInfo& last,
                  RecoveryReport& report) {
  auto comparable = comparableWithItsChecksum(db, report);
  if (!comparable) return comparable.error();
  if (auto pos = db.Seek(0, SEEK_SET); !pos) return pos.error();
  contextPGFReader reader(ctx, db);
  DatabaseChecksumReader summed(reader, rebuilt.header.PageSize, rebuilt.header.Commit);
  auto digest = SHA256Hex(summed);
  if (!digest) return digest.error();
  if (*comparable) {
    if (Error err = checkRecoveredChecksum(last, rebuilt.postApply, summed.Sum())) return err;
  }
  report.OutputSHA256 = std::move(*digest);
  return Error();
}

// A read-only handle on the file `db`, opened by its name, which must still
// name that very file: SQLite checked the file by that name.
Result<base::File> heldByName(base::File& db) {
  auto held = base::File::OpenRead(db.name());
  if (!held) return held.error();
  auto mine = db.Stat();
  if (!mine) return mine.error();
  auto named = held->Stat();
  if (!named) return named.error();
  if (mine->dev != named->dev || mine->ino != named->ino) {
    return base::Errorf("recovery database %s was replaced during the run", db.name());
  }
  return held;
}

// The closing steps: check with SQLite, hash, publish.
Error checkHashPublish(const Context& ctx, base::File& db, const RebuiltDatabase& rebuilt,
                       const recoveryCandidate& last, TXID target, const RecoveryOptions& opt, RecoveryReport& report) {
  if (opt.Progress) opt.Progress(RecoveryProgress{RecoveryProgress::Stage::kChecking});
  if (Error err = validateRecoveredSQLite(ctx, db.name())) return err;
  report.Integrity = "ok";
  report.ForeignKeys = "ok";
  report.RecoveredTXID = pgf::TXIDString(target);

  if (Error err = hashRebuilt(ctx, db, rebuilt, last.info, report)) return err;
  if (Error err = ctx.Err()) return err;

  if (opt.DryRun) {
    report.Status = "validated";
    return Error();
  }
  // Publish the file that was checked and hashed: a second handle, taken
  // while the temporary name still names it, outlives the close that
  // reports the file's last write errors, and is what gets linked.
  auto held = heldByName(db);
  if (!held) return held.error();
  if (Error err = db.Close()) return err;
  PublishResult pub = publishRecoveryFile(ctx, *held, opt.OutputPath, syncDir);
  if (pub.linked) report.OutputPath = opt.OutputPath;
  if (pub.err) return pub.err;
  report.Status = "restored";
  return Error();
}

Error reconstructInto(const Context& ctx, const std::vector<recoveryCandidate>& selected, TXID target,
                      const RecoveryOptions& opt, RecoveryReport& report) {
  std::string dir = opt.OutputPath.empty() ? base::TempDir() : base::PathDir(opt.OutputPath);
  auto created = base::CreateTemp(dir, ".orvane-recovery-*.sqlite");
  if (!created) return created.error();
  base::File db = std::move(*created);
  const std::string tmpPath = db.name();
  base::ScopeGuard cleanup([&db, &tmpPath, &report] {
    if (db.is_open()) (void)db.Close();
    (void)base::Remove(tmpPath);
    (void)base::Remove(tmpPath + "-wal");
    (void)base::Remove(tmpPath + "-shm");
    // Once published, the temporary name is a second link to the output: a
    // crash before the removal reaches the disk would bring it back.
    if (!report.OutputPath.empty()) (void)syncDir(base::PathDir(tmpPath));
  });

  auto rebuilt = rebuildRecoveryDatabase(ctx, db, selected, report, opt.Progress);
  if (!rebuilt) return rebuilt.error();
  return checkHashPublish(ctx, db, *rebuilt, selected.back(), target, opt, report);
}

Error recoverInto(const Context& ctx, ReplicaClient& client, const RecoveryOptions& given, RecoveryReport& report) {
  auto opt = prepareRecoveryOptions(given);
  if (!opt) return opt.error();

  auto inv = takeRecoveryInventory(ctx, client);
  if (!inv) return inv.error();
  const TXID target = opt->TXID != 0 ? opt->TXID : inv->latest;
  report.RequestedTXID = pgf::TXIDString(target);
  if (target == 0) return ErrTxNotAvailable;

  std::vector<recoveryCandidate> candidates;
  base::ScopeGuard removeCopies([&candidates] {
    for (auto& c : candidates) releaseRecoveryCandidate(c);
  });
  if (Error err = stageRecoveryCandidates(ctx, client, inv->files, target, report, candidates, opt->Progress)) {
    return err;
  }

  auto selected = chooseRecoveryChain(candidates, target, report, inv->files);
  if (!selected) return selected.error();
  return reconstructInto(ctx, *selected, target, *opt, report);
}

}  // namespace

RecoveryResult RecoverReplica(const Context& ctx, ReplicaClient& client, const RecoveryOptions& opt) {
  RecoveryResult res;
  // Memory is bounded by what the replica's files hold, never by what their
  // headers claim; should an allocation fail all the same, the stages' scope
  // guards still remove every temporary file on the way out and the caller
  // still gets the report.
  try {
    res.err = recoverInto(ctx, client, opt, res.report);
  } catch (const std::bad_alloc&) {
    res.err = Error::New("recovery: out of memory");
  }
  return res;
}

RecoveryResult reconstructRecovery(const Context& ctx, const std::vector<recoveryCandidate>& selected, TXID target,
                                   const RecoveryOptions& opt, RecoveryReport report) {
  RecoveryResult res{std::move(report), Error()};
  res.err = reconstructInto(ctx, selected, target, opt, res.report);
  return res;
}

}  // namespace tarnwell
