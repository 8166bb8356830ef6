#include "tarnwell/restore/rollback_journal.h"

#include <random>
#include <vector>

#include "base/format.h"
#include "base/scope_guard.h"
#include "tarnwell/recovery/recovery.h"

namespace tarnwell {

using base::Error;
using base::Errorf;

namespace {

// SQLite's journal: a header padded to one sector, then one record per page
// (page number, the page, a checksum over a sample of its bytes).
constexpr uint8_t kMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr uint32_t kSectorSize = 512;

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint32_t pageChecksum(uint32_t nonce, const uint8_t* data, uint32_t pageSize) {
  uint32_t sum = nonce;
  for (int i = static_cast<int>(pageSize) - 200; i > 0; i -= 200) sum += data[i];
  return sum;
}

}  // namespace

Error writeRollbackJournal(base::File& db, const std::string& dbPath, uint32_t pageSize,
                           const std::set<uint32_t>& pages, uint32_t commit) {
  auto st = db.Stat();
  if (!st) return st.error();
  const uint32_t origPages = static_cast<uint32_t>(st->size / pageSize);
  std::set<uint32_t> saved;
  saved.insert(1);
  for (uint32_t p : pages) {
    if (p <= origPages) saved.insert(p);
  }
  // Pages a shrink cuts off must come back too.
  for (uint32_t p = commit + 1; commit != 0 && p <= origPages; p++) saved.insert(p);
  std::random_device rd;
  const uint32_t nonce = rd();

  auto j =
      base::File::Open(dbPath + kJournalSuffix, base::File::kWrite | base::File::kCreate | base::File::kTruncate, 0644);
  if (!j) return j.error();
  std::vector<uint8_t> header(kSectorSize, 0);
  std::copy(std::begin(kMagic), std::end(kMagic), header.begin());
  put32(&header[8], static_cast<uint32_t>(saved.size()));
  put32(&header[12], nonce);
  put32(&header[16], origPages);
  put32(&header[20], kSectorSize);
  put32(&header[24], pageSize);
  if (Error err = base::WriteAll(*j, header)) return err;

  std::vector<uint8_t> rec(pageSize + 8);
  for (uint32_t p : saved) {
    put32(rec.data(), p);
    base::IOResult r = db.ReadAt(base::Bytes(rec.data() + 4, pageSize), static_cast<int64_t>(p - 1) * pageSize);
    if (r.err && r.err != base::ErrEOF) return r.err;
    std::fill(rec.begin() + 4 + static_cast<int64_t>(r.n), rec.begin() + 4 + pageSize, 0);
    put32(rec.data() + 4 + pageSize, pageChecksum(nonce, rec.data() + 4, pageSize));
    if (Error err = base::WriteAll(*j, rec)) return err;
  }
  if (Error err = j->Sync()) return err;
  if (Error err = j->Close()) return err;
  return syncDir(base::PathDir(dbPath));
}

Error commitRollbackJournal(const std::string& dbPath) {
  Error err = base::Remove(dbPath + kJournalSuffix);
  if (err && !base::IsNotExist(err)) return err;
  return Error();
}

Error rollbackJournal(base::File& db, const std::string& dbPath, uint32_t pageSize) {
  const std::string path = dbPath + kJournalSuffix;
  auto j = base::File::OpenRead(path);
  if (!j) return base::IsNotExist(j.error()) ? Error() : j.error();
  uint8_t header[28] = {};
  base::IOResult r = j->ReadAt(base::Bytes(header, sizeof header), 0);
  // An empty or unfinished header: nothing had been changed yet.
  bool valid = !r.err && std::equal(std::begin(kMagic), std::end(kMagic), header) && get32(&header[24]) == pageSize;
  if (valid) {
    const uint32_t nRec = get32(&header[8]);
    const uint32_t nonce = get32(&header[12]);
    const uint32_t origPages = get32(&header[16]);
    const uint32_t sector = get32(&header[20]);
    std::vector<uint8_t> rec(pageSize + 8);
    int64_t off = sector;
    for (uint32_t i = 0; i < nRec; i++, off += static_cast<int64_t>(rec.size())) {
      base::IOResult rr = j->ReadAt(base::Bytes(rec), off);
      // A record cut short or not matching its checksum was never complete,
      // and nothing after it reached the database.
      if (rr.err || get32(rec.data() + 4 + pageSize) != pageChecksum(nonce, rec.data() + 4, pageSize)) break;
      uint32_t pgno = get32(rec.data());
      base::IOResult w =
          db.WriteAt(base::ConstBytes(rec.data() + 4, pageSize), static_cast<int64_t>(pgno - 1) * pageSize);
      if (w.err) return Errorf("roll back page %d: %w", pgno, w.err);
    }
    if (Error err = db.Truncate(static_cast<int64_t>(origPages) * pageSize)) return Errorf("roll back size: %w", err);
    if (Error err = db.Sync()) return err;
  }
  (void)j->Close();
  return commitRollbackJournal(dbPath);
}

}  // namespace tarnwell
