#include "tarnwell/maintenance/retention_digest.h"

#include <cstdio>
#include <vector>

#include "base/format.h"
#include "base/scope_guard.h"
#include "tarnwell/recovery/digest.h"
#include "tarnwell/recovery/recovery.h"
#include "tarnwell/recovery/sqlite_coverage.h"
#include "tarnwell/recovery/validated_pgf.h"

namespace tarnwell {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using pgf::TXID;

retentionDatabase::~retentionDatabase() {
  if (!dir.empty()) (void)Close();
}

Error retentionDatabase::Close() {
  Error closeErr = file.is_open() ? file.Close() : Error();
  Error removeErr = dir.empty() ? Error() : base::RemoveAll(dir);
  dir.clear();
  return closeErr ? closeErr : removeErr;
}

Result<std::unique_ptr<retentionDatabase>> openRetentionDatabase(const Context& ctx, ReplicaClient& client, TXID txid) {
  auto dir = base::MkdirTemp(base::Getenv(kTempDirEnv), "tarnwell-retention-prefix-*");
  if (!dir) return dir.error();
  base::ScopeGuard removeDir([&] { (void)base::RemoveAll(*dir); });

  RecoveryOptions opt;
  opt.OutputPath = base::PathJoin(*dir, "prefix.sqlite");
  opt.TXID = txid;
  RecoveryResult recovered = RecoverReplica(ctx, client, opt);
  if (recovered.err) return Errorf("cannot recover retention prefix at TXID %s: %w", txid, recovered.err);

  auto f = base::File::Open(opt.OutputPath, base::File::kRead | base::File::kWrite);
  if (!f) return f.error();
  auto db = std::make_unique<retentionDatabase>();
  db->file = std::move(*f);
  db->dir = *dir;
  db->sha256 = recovered.report.OutputSHA256;
  removeDir.Cancel();
  return db;
}

namespace {

uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

int64_t pageOffset(uint32_t pgno, uint32_t pageSize) {
  return static_cast<int64_t>(pgno - 1) * static_cast<int64_t>(pageSize);
}

}  // namespace

Result<std::string> recoveredRetentionHash(const Context& ctx, ReplicaClient& client, TXID txid) {
  auto opened = openRetentionDatabase(ctx, client, txid);
  if (!opened) return opened.error();
  std::unique_ptr<retentionDatabase> db = std::move(*opened);
  base::ScopeGuard closeDB([&] { (void)db->Close(); });

  uint8_t header[100];
  base::IOResult r = db->file.ReadAt(base::Bytes(header, sizeof header), 0);
  if (r.err) return r.err;
  if (r.n < sizeof header) return base::ErrUnexpectedEOF;
  uint32_t pageSize = be16(header + 16);
  if (pageSize == 1) pageSize = 65536;
  const uint32_t pageCount = be32(header + 28);

  PagePresentFunc everyPage = [](uint32_t) { return true; };
  PageReadFunc readPage = [&](uint32_t pgno) -> Result<std::vector<uint8_t>> {
    std::vector<uint8_t> buf(pageSize);
    base::IOResult rr = db->file.ReadAt(base::Bytes(buf), pageOffset(pgno, pageSize));
    if (rr.err) return rr.err;
    if (rr.n < pageSize) return base::ErrUnexpectedEOF;
    return buf;
  };
  auto leaves = sqliteFreeLeafPages(pageSize, pageCount, everyPage, readPage);
  if (!leaves) return leaves.error();
  if (leaves->empty()) return db->sha256;

  const std::vector<uint8_t> zero(pageSize, 0);
  for (uint32_t pgno : *leaves) {
    if (Error err = ctx.Err()) return err;
    base::IOResult w = db->file.WriteAt(base::ConstBytes(zero), pageOffset(pgno, pageSize));
    if (w.err) return w.err;
    if (w.n < pageSize) return base::ErrShortWrite;
  }
  if (auto pos = db->file.Seek(0, SEEK_SET); !pos) return pos.error();
  contextPGFReader reader(ctx, db->file);
  return SHA256Hex(reader);
}

}  // namespace tarnwell
