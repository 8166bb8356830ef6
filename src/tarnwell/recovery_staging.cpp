#include "tarnwell/recovery_staging.h"

#include <memory>

#include "base/format.h"
#include "base/scope_guard.h"
#include "tarnwell/digest.h"
#include "tarnwell/validated_pgf.h"

namespace tarnwell {

using base::Error;

namespace {

RecoveryObject objectOf(const pgf::FileInfo& info) {
  RecoveryObject obj;
  obj.Level = info.Level;
  obj.MinTXID = pgf::TXIDString(info.MinTXID);
  obj.MaxTXID = pgf::TXIDString(info.MaxTXID);
  obj.Size = info.Size;
  return obj;
}

// Stages one listed file: appends it to `candidates` when it passes, to the
// report's rejections when it does not, or returns a fatal error.
Error stageCandidate(const base::Context& ctx, ReplicaClient& client, const pgf::FileInfo& info,
                     RecoveryReport& report, std::vector<recoveryCandidate>& candidates) {
  RecoveryObject obj = objectOf(info);
  auto stream = client.OpenPGFFile(ctx, info.Level, info.MinTXID, info.MaxTXID, 0, 0);
  if (!stream) {
    return base::Errorf("read recovery source level %d %s-%s: %w", info.Level, info.MinTXID, info.MaxTXID,
                        stream.error());
  }
  auto wrapped = newContextPGFReadCloser(ctx, std::move(*stream));
  // The engine never uses a staged file's page index; leaving it out keeps
  // memory flat however large the snapshot.
  auto staged = StagePGF(ctx, *wrapped, info.Level, info.MinTXID, info.MaxTXID, StageOptions{.keepIndex = false});
  Error closeErr = wrapped->Close();

  std::unique_ptr<ValidatedPGF> copy;
  if (staged) copy = std::move(*staged);
  base::ScopeGuard closeCopy([&copy] {
    if (copy) (void)copy->Close();
  });

  // A file cut short by cancellation is never reported as rejected.
  if (Error err = ctx.Err()) return err;
  if (closeErr) return closeErr;
  if (!staged) {
    // A failure of the local copy says nothing about the file: rejecting
    // every good file for it would read as a damaged replica.
    if (IsLocalStagingFailure(staged.error())) return staged.error();
    obj.Error = staged.error().message();
    report.Rejected.push_back(std::move(obj));
    return Error();
  }
  auto st = copy->Stat();
  if (!st) return st.error();
  obj.Size = st->size;
  auto digest = SHA256Hex(*copy);
  if (!digest) return digest.error();
  obj.SHA256 = std::move(*digest);
  std::string path = copy->name();
  // Keep the file, release the handle: the copy now belongs to the run.
  Error err = copy->file().Close();
  closeCopy.Cancel();
  copy.reset();
  if (err) {
    (void)base::Remove(path);
    return err;
  }
  candidates.push_back(recoveryCandidate{info, std::move(obj), std::move(path)});
  return Error();
}

}  // namespace

Error stageRecoveryCandidates(const base::Context& ctx, ReplicaClient& client, const std::vector<pgf::FileInfo>& files,
                              pgf::TXID target, RecoveryReport& report, std::vector<recoveryCandidate>& candidates) {
  for (const pgf::FileInfo& info : files) {
    if (Error err = ctx.Err()) return err;
    if (info.MaxTXID > target) continue;
    if (Error err = stageCandidate(ctx, client, info, report, candidates)) return err;
  }
  return Error();
}

}  // namespace tarnwell
