#include "tarnwell/recovery/recovery_checksums.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/io.h"
#include "tarnwell/pgf_craft.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {
namespace {

// The checksum taken on the hashing pass is the database checksum, however
// the reads cut the pages (the lock page of 512-byte pages is page 2097153,
// so a small database cannot show it; the rule is DatabaseChecksum's).
TEST(DatabaseChecksumReaderTest, MatchesTheDatabaseChecksumForAnyReadSize) {
  const uint32_t ps = 512, commit = 9;
  std::vector<uint8_t> db;
  for (uint32_t p = 1; p <= commit; ++p) {
    auto page = pgfcraft::PageData(ps, p);
    db.insert(db.end(), page.begin(), page.end());
  }
  const pgf::Checksum want = pgf::DatabaseChecksum(base::ConstBytes(db), ps, commit);
  for (size_t chunk : {size_t{1}, size_t{100}, size_t{511}, size_t{512}, size_t{700}, size_t{1 << 20}}) {
    SCOPED_TRACE(chunk);
    base::BytesReader rd{base::ConstBytes(db)};
    DatabaseChecksumReader summed(rd, ps, commit);
    std::vector<uint8_t> buf(chunk);
    std::vector<uint8_t> got;
    for (;;) {
      base::IOResult r = summed.Read(base::Bytes(buf));
      got.insert(got.end(), buf.begin(), buf.begin() + r.n);
      if (r.err) break;
    }
    EXPECT_EQ(got, db);
    EXPECT_EQ(summed.Sum(), want);
  }
}

}  // namespace
}  // namespace tarnwell
