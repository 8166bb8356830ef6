#include "tarnwell/recovery.h"

#include "base/file.h"
#include "base/scope_guard.h"
#include "tarnwell/digest.h"
#include "tarnwell/recovery_inventory.h"
#include "tarnwell/validated_pgf.h"

namespace tarnwell {

using base::Context;
using base::Error;
using pgf::TXID;

const Error ErrTxNotAvailable = Error::New("transaction not available");

namespace {

// The closing steps: check with SQLite, hash, publish.
Error checkHashPublish(const Context& ctx, base::File& db, TXID target, const RecoveryOptions& opt,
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

Error reconstructInto(const Context& ctx, const std::vector<recoveryCandidate>& selected, TXID target,
                      const RecoveryOptions& opt, RecoveryReport& report) {
  std::string dir = opt.OutputPath.empty() ? base::TempDir() : base::PathDir(opt.OutputPath);
  auto created = base::CreateTemp(dir, ".orvane-recovery-*.sqlite");
  if (!created) return created.error();
  base::File db = std::move(*created);
  const std::string tmpPath = db.name();
  base::ScopeGuard cleanup([&db, &tmpPath] {
    if (db.is_open()) (void)db.Close();
    (void)base::Remove(tmpPath);
    (void)base::Remove(tmpPath + "-wal");
    (void)base::Remove(tmpPath + "-shm");
  });

  auto header = rebuildRecoveryDatabase(ctx, db, selected, report);
  if (!header) return header.error();
  return checkHashPublish(ctx, db, target, opt, report);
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
    for (const auto& c : candidates) (void)base::Remove(c.path);
  });
  if (Error err = stageRecoveryCandidates(ctx, client, inv->files, target, report, candidates)) return err;

  auto selected = chooseRecoveryChain(candidates, target, report);
  if (!selected) return selected.error();
  return reconstructInto(ctx, *selected, target, *opt, report);
}

}  // namespace

RecoveryResult RecoverReplica(const Context& ctx, ReplicaClient& client, const RecoveryOptions& opt) {
  RecoveryResult res;
  res.err = recoverInto(ctx, client, opt, res.report);
  return res;
}

RecoveryResult reconstructRecovery(const Context& ctx, const std::vector<recoveryCandidate>& selected, TXID target,
                                   const RecoveryOptions& opt, RecoveryReport report) {
  RecoveryResult res{std::move(report), Error()};
  res.err = reconstructInto(ctx, selected, target, opt, res.report);
  return res;
}

}  // namespace tarnwell
