#include "tarnwell/recovery/recovery_checksums.h"

#include <algorithm>

#include "base/format.h"

namespace tarnwell {

using base::Error;

Error checkRecoveryChainLink(const pgf::FileInfo& prev, pgf::Checksum prevPostApply, const pgf::FileInfo& next,
                             const pgf::Header& nextHeader) {
  if (prevPostApply == 0 || nextHeader.PreApplyChecksum == 0) return Error();
  if (prev.MaxTXID + 1 != next.MinTXID) return Error();  // overlapping files name no common state
  if (nextHeader.PreApplyChecksum == prevPostApply) return Error();
  return base::Errorf(
      "recovery source level %d %s-%s does not continue level %d %s-%s: pre-apply checksum %s, "
      "previous post-apply checksum %s",
      next.Level, next.MinTXID, next.MaxTXID, prev.Level, prev.MinTXID, prev.MaxTXID, nextHeader.PreApplyChecksum,
      prevPostApply);
}

Error checkRecoveredChecksum(const pgf::FileInfo& last, pgf::Checksum postApply, pgf::Checksum got) {
  if (postApply == 0 || got == postApply) return Error();
  return base::Errorf("recovered database does not match level %d %s-%s: database checksum %s, post-apply checksum %s",
                      last.Level, last.MinTXID, last.MaxTXID, got, postApply);
}

DatabaseChecksumReader::DatabaseChecksumReader(base::Reader& rd, uint32_t pageSize, uint32_t commit)
    : rd_(rd), pageSize_(pageSize), commit_(commit), lock_(pgf::LockPgno(pageSize)) {}

base::IOResult DatabaseChecksumReader::Read(base::Bytes p) {
  base::IOResult res = rd_.Read(p);
  if (res.n > 0 && pageSize_ != 0) Consume(base::ConstBytes(p.data(), res.n));
  return res;
}

// Whole pages are summed where they lie in the caller's buffer; only a page
// split between two reads is gathered first.
void DatabaseChecksumReader::Consume(base::ConstBytes p) {
  if (!partial_.empty()) {
    const size_t take = std::min(p.size(), pageSize_ - partial_.size());
    partial_.insert(partial_.end(), p.begin(), p.begin() + take);
    p = p.subspan(take);
    if (partial_.size() < pageSize_) return;
    Page(partial_);
    partial_.clear();
  }
  while (p.size() >= pageSize_) {
    Page(p.first(pageSize_));
    p = p.subspan(pageSize_);
  }
  partial_.assign(p.begin(), p.end());
}

void DatabaseChecksumReader::Page(base::ConstBytes page) {
  const uint32_t pgno = pgno_++;
  if (pgno == 0 || pgno > commit_ || pgno == lock_) return;
  sum_ = (sum_ ^ pgf::ChecksumPageWithHasher(hasher_, pgno, page)) | pgf::ChecksumFlag;
}

}  // namespace tarnwell
