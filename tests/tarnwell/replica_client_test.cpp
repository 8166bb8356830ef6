#include "tarnwell/replica/replica_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/format.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {
namespace {

pgf::FileInfoPtr fileInfo(int level, TXID minTXID, TXID maxTXID) {
  auto f = std::make_shared<pgf::FileInfo>();
  f->Level = level;
  f->MinTXID = minTXID;
  f->MaxTXID = maxTXID;
  return f;
}

// A slice iterator that owns its list and counts how it is closed.
class CountingIterator final : public pgf::FileIterator {
 public:
  CountingIterator(pgf::FileInfoSlice files, Error closeErr, int& closes)
      : files_(std::move(files)), inner_(files_), closeErr_(std::move(closeErr)), closes_(closes) {}
  Error Close() override {
    ++closes_;
    return closeErr_;
  }
  Error Err() override { return Error::New("Err must not decide the result"); }
  pgf::FileInfoPtr Item() override { return inner_.Item(); }
  bool Next() override { return inner_.Next(); }

 private:
  pgf::FileInfoSlice files_;
  pgf::FileInfoSliceIterator inner_;
  Error closeErr_;
  int& closes_;
};

// Lists a fixed set of files; everything else is out of scope here.
class FakeClient final : public ReplicaClient {
 public:
  pgf::FileInfoSlice files;
  Error listErr, closeErr;
  int closes = 0;
  int listedLevel = -1;
  TXID listedSeek = 99;
  bool listedMetadata = false;

  Result<std::unique_ptr<pgf::FileIterator>> PGFFiles(const Context&, int level, TXID seek, bool useMetadata) override {
    listedLevel = level;
    listedSeek = seek;
    listedMetadata = useMetadata;
    if (listErr) return listErr;
    return std::unique_ptr<pgf::FileIterator>(std::make_unique<CountingIterator>(files, closeErr, closes));
  }
  Error DeleteAll(const Context&) override { return Error(); }
  Error DeletePGFFiles(const Context&, const pgf::FileInfoSlice&) override { return Error(); }
  Error Init(const Context&) override { return Error(); }
  Result<std::unique_ptr<base::ReadCloser>> OpenPGFFile(const Context&, int, TXID, TXID, int64_t, int64_t) override {
    return Error::New("unused");
  }
  void SetLogger(const base::Logger&) override {}
  std::string Type() const override { return "fake"; }
  Result<pgf::FileInfoPtr> WritePGFFile(const Context&, int, TXID, TXID, base::Reader&) override {
    return Error::New("unused");
  }
};

class FindPGFFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Out of order on purpose: the walk follows the iterator's order.
    client.files = {fileInfo(2, 5, 6), fileInfo(2, 1, 2), fileInfo(2, 3, 4), fileInfo(2, 7, 7), fileInfo(2, 3, 3)};
  }
  static std::vector<TXID> maxTXIDs(const pgf::FileInfoSlice& a) {
    std::vector<TXID> out;
    for (const auto& f : a) out.push_back(f->MaxTXID);
    return out;
  }
  // A filter that answers `last` on the n-th item (1-based) and (true, ok) before it.
  static FileFilter answerOn(int n, std::pair<bool, Error> last, std::vector<TXID>* seen = nullptr) {
    auto count = std::make_shared<int>(0);
    return [=](const pgf::FileInfoPtr& f) -> std::pair<bool, Error> {
      if (seen) seen->push_back(f->MaxTXID);
      if (++*count == n) return last;
      return {true, Error()};
    };
  }

  Context ctx = Context::Background();
  FakeClient client;
};

TEST_F(FindPGFFilesTest, AcceptsAllInIteratorOrder) {
  auto got = FindPGFFiles(ctx, client, 2, true, [](const pgf::FileInfoPtr& f) -> std::pair<bool, Error> {
    return {f->MinTXID != 3 || f->MaxTXID != 3, Error()};
  });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(maxTXIDs(*got), (std::vector<TXID>{2, 4, 6, 7}));
  EXPECT_EQ(client.listedLevel, 2);
  EXPECT_EQ(client.listedSeek, 0u);
  EXPECT_TRUE(client.listedMetadata);
  EXPECT_EQ(client.closes, 1);
}

TEST_F(FindPGFFilesTest, StopIterEndsTheWalkWithoutError) {
  std::vector<TXID> seen;
  auto got = FindPGFFiles(ctx, client, 2, false, answerOn(3, {true, ErrStopIter}, &seen));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ(seen.size(), 3u);  // nothing is offered after the stop
  EXPECT_EQ(client.closes, 1);

  // Wrapped, with the item refused.
  got = FindPGFFiles(ctx, client, 2, false, answerOn(2, {false, base::Wrap(ErrStopIter, "enough")}));
  ASSERT_TRUE(got);
  EXPECT_EQ(maxTXIDs(*got), (std::vector<TXID>{2}));
}

TEST_F(FindPGFFilesTest, FilterErrorReturnsItemsSoFar) {
  const Error failure = Error::New("filter failed");
  pgf::FileInfoSlice out;
  Error err = FindPGFFiles(ctx, client, 2, false, answerOn(3, {false, failure}), out);
  EXPECT_TRUE(err == failure);
  EXPECT_EQ(maxTXIDs(out), (std::vector<TXID>{2, 3}));
  EXPECT_EQ(client.closes, 1);

  // An item accepted together with an error is kept.
  err = FindPGFFiles(ctx, client, 2, false, answerOn(2, {true, failure}), out);
  EXPECT_TRUE(err == failure);
  EXPECT_EQ(out.size(), 2u);

  auto got = FindPGFFiles(ctx, client, 2, false, answerOn(1, {false, failure}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error() == failure);
}

TEST_F(FindPGFFilesTest, ListingAndCloseFailures) {
  client.closeErr = Error::New("listing broke");
  pgf::FileInfoSlice out = {fileInfo(0, 1, 1)};
  Error err = FindPGFFiles(ctx, client, 2, false, answerOn(0, {}), out);
  EXPECT_TRUE(err == client.closeErr);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(client.closes, 1);

  client.listErr = Error::New("cannot list");
  auto got = FindPGFFiles(ctx, client, 2, false, answerOn(0, {}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error() == client.listErr);
}

TEST_F(FindPGFFilesTest, EmptyLevel) {
  client.files.clear();
  auto got = FindPGFFiles(ctx, client, 7, false, answerOn(1, {false, Error::New("never called")}));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(client.closes, 1);
}

}  // namespace
}  // namespace tarnwell
