// The bundled sample file: a snapshot of a small real SQLite database, made
// by our encoder (tests/testdata/make_sample.sh regenerates it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"
#include "pgf/decoder.h"
#include "pgf/encoder.h"
#include "pgf/pgf.h"

namespace pgf {
namespace {

const std::string kSample = std::string(ORVANE_TESTDATA) + "/sample.pgf";

TEST(SampleFile, IsAVerifiedSnapshotOfASQLiteDatabase) {
  auto bytes = base::ReadFileString(kSample);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  base::BytesReader r(*bytes);
  Decoder d(r);
  base::BufferWriter db;
  ASSERT_TRUE(d.DecodeDatabaseTo(db).ok());
  EXPECT_TRUE(d.Header().IsSnapshot());
  EXPECT_GT(d.Header().Commit, 3u);
  ASSERT_EQ(db.bytes().size(), size_t{d.Header().Commit} * d.Header().PageSize);
  EXPECT_EQ(std::string(db.bytes().begin(), db.bytes().begin() + 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(d.PostApplyPos().PostApplyChecksum, DatabaseChecksum(db.bytes(), d.Header().PageSize, d.Header().Commit));
}

// Encodes the database file named by ORVANE_SAMPLE_DB as a snapshot into
// ORVANE_SAMPLE_OUT; skipped unless both are set.
TEST(SampleFile, Regenerate) {
  const char* in = std::getenv("ORVANE_SAMPLE_DB");
  const char* out = std::getenv("ORVANE_SAMPLE_OUT");
  if (in == nullptr || out == nullptr) GTEST_SKIP() << "set ORVANE_SAMPLE_DB and ORVANE_SAMPLE_OUT";
  auto raw = base::ReadFileString(in);
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  const std::vector<uint8_t> db(raw->begin(), raw->end());
  ASSERT_GE(db.size(), 100u);
  const uint32_t field = GetU16(db.data() + 16);
  const uint32_t pageSize = field == 1 ? 65536 : field;
  const uint32_t commit = static_cast<uint32_t>(db.size() / pageSize);

  Header h;
  h.Version = Version;
  h.PageSize = pageSize;
  h.Commit = commit;
  h.MinTXID = 1;
  h.MaxTXID = 3;
  h.Timestamp = 1704067200000;  // 2024-01-01T00:00:00Z, fixed so the file is reproducible
  base::BufferWriter w;
  Encoder enc(w);
  ASSERT_TRUE(enc.EncodeHeader(h).ok());
  for (uint32_t p = 1; p <= commit; ++p) {
    if (p == h.LockPgno()) continue;
    ASSERT_TRUE(
        enc.EncodePage(PageHeader{p, 0}, base::ConstBytes(db).subspan(size_t{p - 1} * pageSize, pageSize)).ok());
  }
  enc.SetPostApplyChecksum(DatabaseChecksum(db, pageSize, commit));
  ASSERT_TRUE(enc.Close().ok());
  ASSERT_TRUE(base::WriteFileString(out, std::string(w.bytes().begin(), w.bytes().end())).ok());
}

}  // namespace
}  // namespace pgf
