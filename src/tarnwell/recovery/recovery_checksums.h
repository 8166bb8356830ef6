// The checksums that tie a chain to one history. Every file that carries
// checksums names the database state it starts from (pre-apply) and the one
// it leaves (post-apply). Validation proves each file sound on its own; only
// these comparisons prove that the files of a chain follow one another and
// that the rebuilt database is the state the last file claims. Files whose
// header says they carry no checksums are not compared.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "pgf/pgf.h"

namespace tarnwell {

// Where `next` starts right after `prev` ends and both checksums are
// present, next's pre-apply checksum must be prev's post-apply checksum.
base::Error checkRecoveryChainLink(const pgf::FileInfo& prev, pgf::Checksum prevPostApply, const pgf::FileInfo& next,
                                   const pgf::Header& nextHeader);

// The rebuilt database's checksum must be the post-apply checksum of the
// last file, `last`. Callers compare only a database every page of which a
// file wrote: a zero-filled free page need not hold what the original did.
base::Error checkRecoveredChecksum(const pgf::FileInfo& last, pgf::Checksum postApply, pgf::Checksum got);

// Passes a database file's bytes through, from its start, and computes its
// database checksum on the way, so that the pass that hashes the file also
// proves it.
class DatabaseChecksumReader final : public base::Reader {
 public:
  DatabaseChecksumReader(base::Reader& rd, uint32_t pageSize, uint32_t commit);
  base::IOResult Read(base::Bytes p) override;
  // The checksum of the pages read so far (all of them, once the stream
  // has ended).
  pgf::Checksum Sum() const { return sum_; }

 private:
  void Consume(base::ConstBytes p);
  void Page(base::ConstBytes page);

  base::Reader& rd_;
  uint32_t pageSize_;
  uint32_t commit_;
  uint32_t lock_;
  uint32_t pgno_ = 1;  // the next page to finish
  std::vector<uint8_t> partial_;
  pgf::Hasher hasher_;
  pgf::Checksum sum_ = pgf::ChecksumFlag;
};

}  // namespace tarnwell
