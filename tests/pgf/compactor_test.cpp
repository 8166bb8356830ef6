#include "pgf/compactor.h"

#include <gtest/gtest.h>
#include <lz4frame.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "pgf/decoder.h"
#include "pgf_testutil.h"

namespace pgf {
namespace {

using base::BytesReader;
using pgftest::Pages;
using pgftest::RawPage;

std::string Msg(const Error& err) { return err.ok() ? "" : err.message(); }

// A database as a map of pages and its size, and the files that change it.
struct Database {
  uint32_t pageSize = 4096;
  uint32_t commit = 0;
  Pages pages;

  Checksum Sum() const { return pgftest::DatabaseChecksumOf(pages, pageSize, commit); }
};

// Applies `changed` and the new size to db and returns the file that does so.
std::vector<uint8_t> Commit(Database& db, TXID minTXID, TXID maxTXID, uint32_t commit, const Pages& changed) {
  const Checksum pre = db.Sum();
  for (const auto& [p, data] : changed) db.pages[p] = data;
  db.commit = commit;
  std::erase_if(db.pages, [&](const auto& kv) { return kv.first > commit; });
  Header h = pgftest::MakeHeader(db.pageSize, commit, minTXID, maxTXID);
  h.PreApplyChecksum = minTXID == 1 ? 0 : pre;
  auto f = pgftest::EncodeFile(h, minTXID == 1 ? db.pages : changed, db.Sum());
  EXPECT_TRUE(f.ok()) << Msg(f.error());
  return f->bytes;
}

struct Merged {
  Error err;
  std::vector<uint8_t> bytes;
  uint32_t n = 0, total = 0;
};

Merged Compact(const std::vector<std::vector<uint8_t>>& files, bool allowGaps = false, uint32_t flags = 0,
               bool dropPostApply = false, int checkThreads = -1) {
  std::vector<std::unique_ptr<BytesReader>> readers;
  std::vector<base::Reader*> rdrs;
  for (const auto& f : files) {
    readers.push_back(std::make_unique<BytesReader>(f));
    rdrs.push_back(readers.back().get());
  }
  Merged m;
  base::BufferWriter w;
  auto c = NewCompactor(w, rdrs);
  EXPECT_TRUE(c.ok());
  (*c)->AllowNonContiguousTXIDs = allowGaps;
  (*c)->HeaderFlags = flags;
  (*c)->DropPostApplyChecksum = dropPostApply;
  (*c)->FrameCheckThreads = checkThreads;
  m.err = (*c)->Compact(base::Context::Background());
  m.bytes = std::move(w.bytes());
  m.n = (*c)->N();
  m.total = (*c)->Total();
  return m;
}

// Records what a merge hands its page sink.
struct Recorder final : PageSink {
  Header header;
  Pages pages;
  std::vector<uint32_t> order;
  bool finished = false;
  Error Begin(const Header& h) override {
    header = h;
    return Error();
  }
  Error Page(uint32_t pgno, base::ConstBytes data) override {
    order.push_back(pgno);
    pages[pgno].assign(data.begin(), data.end());
    return Error();
  }
  Error Finish() override {
    finished = true;
    return Error();
  }
};

Error MergeToSink(const std::vector<std::vector<uint8_t>>& files, Recorder& rec, uint32_t flags, int checkThreads = -1,
                  bool allowGaps = false) {
  std::vector<std::unique_ptr<BytesReader>> readers;
  std::vector<base::Reader*> rdrs;
  for (const auto& f : files) {
    readers.push_back(std::make_unique<BytesReader>(f));
    rdrs.push_back(readers.back().get());
  }
  std::unique_ptr<Compactor> c = NewPageCompactor(rec, rdrs);
  c->HeaderFlags = flags;
  c->FrameCheckThreads = checkThreads;
  c->AllowNonContiguousTXIDs = allowGaps;
  return c->Compact(base::Context::Background());
}

// Decodes a whole file into its header, pages and trailer, checking it.
struct Decoded {
  Header header;
  Pages pages;
  Pos post;
};
Decoded DecodeAll(const std::vector<uint8_t>& bytes) {
  BytesReader r(bytes);
  Decoder d(r);
  Decoded out;
  EXPECT_EQ(Msg(d.DecodeHeader()), "");
  std::vector<uint8_t> buf(d.Header().PageSize);
  PageHeader hdr;
  Error err;
  while (!(err = d.DecodePage(hdr, buf))) out.pages[hdr.Pgno] = buf;
  EXPECT_EQ(err, base::ErrEOF);
  EXPECT_EQ(Msg(d.Close()), "");
  out.header = d.Header();
  out.post = d.PostApplyPos();
  return out;
}

Pages Leaves(std::initializer_list<uint32_t> pgnos, uint32_t seed, uint32_t pageSize = 4096) {
  Pages p;
  for (uint32_t n : pgnos) p[n] = pgftest::LeafPage(pageSize, seed * 1000 + n);
  return p;
}

TEST(Compactor, OneInputKeepsPagesAndDropsWriterFields) {
  const Pages pages = Leaves({1, 2, 3}, 1);
  Header h = pgftest::MakeHeader(4096, 3, 1, 9);
  h.WALOffset = 32;
  h.WALSize = 4096;
  h.WALSalt1 = 5;
  h.NodeID = 77 | NodeIDStartBit;
  const Checksum sum = pgftest::DatabaseChecksumOf(pages, 4096, 3);
  auto in = pgftest::EncodeFile(h, pages, sum);
  ASSERT_TRUE(in.ok());
  Merged m = Compact({in->bytes});
  ASSERT_EQ(Msg(m.err), "");
  Decoded out = DecodeAll(m.bytes);
  Header want = h;
  want.WALOffset = want.WALSize = 0;
  want.WALSalt1 = 0;
  EXPECT_EQ(out.header, want);
  EXPECT_EQ(out.pages, pages);
  EXPECT_EQ(out.post, (Pos{9, sum}));
  EXPECT_EQ(m.n, 3u);
  EXPECT_EQ(m.total, 3u);
}

TEST(Compactor, Merges) {
  Database a;
  const auto snap15 = Commit(a, 1, 5, 4, Leaves({1, 2, 3, 4}, 1));
  Database b = a;
  const auto inc66 = Commit(b, 6, 6, 4, Leaves({3}, 2));
  Database c = a;
  const auto inc78 = Commit(c, 7, 8, 4, Leaves({2}, 3));
  Database d = a;
  const auto inc34 = Commit(d, 3, 4, 4, Leaves({4}, 4));
  Database e = a;
  const auto inc36 = Commit(e, 3, 6, 4, Leaves({1, 4}, 5));
  Database shrunk = a;
  const auto inc66shrink = Commit(shrunk, 6, 6, 2, Leaves({1}, 6));
  Database grown = a;
  const auto inc66grow = Commit(grown, 6, 6, 6, Leaves({6}, 7));

  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> inputs;
    bool allowGaps;
    std::string want;
    const Database* result;  // the database the merged file must describe
    TXID maxTXID;
  };
  const Case cases[] = {
      {"newest copy wins", {snap15, inc66}, false, "", &b, 6},
      {"gap",
       {snap15, inc78},
       false,
       "non-contiguous transaction ids in input files: (0000000000000001,0000000000000005) -> "
       "(0000000000000007,0000000000000008)",
       nullptr,
       0},
      {"gap allowed", {snap15, inc78}, true, "", &c, 8},
      {"overlap that does not reach further",
       {snap15, inc34},
       false,
       "non-contiguous transaction ids in input files: (0000000000000001,0000000000000005) -> "
       "(0000000000000003,0000000000000004)",
       nullptr,
       0},
      {"overlap that reaches further", {snap15, inc36}, false, "", &e, 6},
      {"database shrank", {snap15, inc66shrink}, false, "", &shrunk, 6},
      // The inputs do not hold page 5, which a snapshot must.
      {"snapshot with a hole",
       {snap15, inc66grow},
       false,
       "copy page 6 header: nonsequential page numbers in snapshot transaction: 4,6",
       nullptr,
       0},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Merged m = Compact(cs.inputs, cs.allowGaps);
    ASSERT_EQ(Msg(m.err), cs.want);
    if (!cs.result) continue;
    Decoded out = DecodeAll(m.bytes);
    EXPECT_TRUE(out.header.IsSnapshot());
    EXPECT_EQ(out.header.MaxTXID, cs.maxTXID);
    EXPECT_EQ(out.header.Commit, cs.result->commit);
    EXPECT_EQ(out.pages, cs.result->pages);
    EXPECT_EQ(out.post.PostApplyChecksum, cs.result->Sum());
  }
}

TEST(Compactor, Failures) {
  Database a;
  const auto snap = Commit(a, 1, 1, 2, Leaves({1, 2}, 1));
  Database b = a;
  const auto inc = Commit(b, 2, 2, 2, Leaves({2}, 2));
  Database small;
  small.pageSize = 1024;
  const auto smallInc = Commit(small, 2, 2, 1, Leaves({1}, 3, 1024));
  auto badMagic = inc;
  badMagic[0] = 'X';
  auto badTrailer = inc;
  ASSERT_GT(badTrailer.size(), 16u);
  badTrailer[badTrailer.size() - 2] ^= 1;
  auto badFrame = inc;
  badFrame[pgf::HeaderSize + PageHeaderSize] ^= 1;  // the frame's magic

  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> inputs;
    uint32_t flags;
    std::string want;
  };
  const Case cases[] = {
      {"no inputs", {}, 0, "at least one input reader required"},
      {"undecodable header", {snap, badMagic}, 0, "unmarshal header: invalid PGF file"},
      {"page sizes", {snap, smallInc}, 0, "input files have mismatched page sizes: 4096 != 1024"},
      {"damaged page", {snap, badFrame}, 0, "read page header 1: lz4: not an LZ4 frame (magic 0x184d2205)"},
      {"damaged trailer", {snap, badTrailer}, 0, "close reader 1: file checksum mismatch"},
      {"merged header refused", {snap, inc}, 1, "write header: invalid flags: 0x00000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Merged m = Compact(c.inputs, false, c.flags);
    EXPECT_EQ(Msg(m.err), c.want);
    if (c.want == "unmarshal header: invalid PGF file") {
      EXPECT_TRUE(m.bytes.empty()) << "nothing written before every header is read";
      EXPECT_TRUE(base::Is(m.err, ErrInvalidFile));
    }
  }
}

// Winning pages go out as the frames their input holds, and the merged file
// is the very file the encoder writes for the result; losing copies are still
// read and checked, so damage in one fails the merge.
TEST(Compactor, CarriesWinningFramesAndChecksLosingOnes) {
  Database a;
  const auto snap = Commit(a, 1, 1, 3, Leaves({1, 2, 3}, 1));
  Database b = a;
  const auto inc = Commit(b, 2, 2, 3, Leaves({2}, 2));
  Merged m = Compact({snap, inc});
  ASSERT_EQ(Msg(m.err), "");
  Header h = pgftest::MakeHeader(4096, 3, 1, 2);
  auto want = pgftest::EncodeFile(h, b.pages, b.Sum());
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(m.bytes, want->bytes);

  // Page 2 of the snapshot loses to the increment's; a byte of its frame's
  // content checksum (the last 4 bytes of the frame) is damaged.
  auto damaged = snap;
  const int64_t page2 = [&] {
    BytesReader r2(snap);
    Decoder d2(r2);
    EXPECT_EQ(Msg(d2.DecodeHeader()), "");
    std::vector<uint8_t> buf(4096);
    PageHeader ph;
    EXPECT_EQ(Msg(d2.DecodePage(ph, buf)), "");
    EXPECT_EQ(Msg(d2.DecodePage(ph, buf)), "");
    return d2.Offset();  // end of page 2's frame
  }();
  damaged[page2 - 1] ^= 0x55;
  Merged bad = Compact({damaged, inc});
  EXPECT_NE(Msg(bad.err), "");
  EXPECT_NE(Msg(bad.err).find("read page header 0"), std::string::npos) << Msg(bad.err);
}

// Frames checked on workers give the one-thread merge's answers, into a
// file and into a page sink: the same file or pages from sound inputs, whatever their frames' layout, and the same
// first failure when a frame is damaged (winning or losing) or an input is cut inside one.
TEST(Compactor, WorkersGiveTheOneThreadAnswers) {
  Database db;
  Pages first;
  for (uint32_t p = 1; p <= 300; ++p) first[p] = pgftest::LeafPage(4096, p);
  const auto snap = Commit(db, 1, 1, 300, first);
  Database b = db;
  const auto inc = Commit(b, 2, 2, 300, Leaves({2, 150, 299}, 2));

  // Where page n's frame ends in a file (pages counted from 1).
  auto frameEnd = [](const std::vector<uint8_t>& file, int n) {
    BytesReader r(file);
    Decoder d(r);
    EXPECT_EQ(Msg(d.DecodeHeader()), "");
    std::vector<uint8_t> buf(4096);
    PageHeader ph;
    for (int i = 0; i < n; ++i) EXPECT_EQ(Msg(d.DecodePage(ph, buf)), "");
    return static_cast<size_t>(d.Offset());
  };
  auto damaged = [](std::vector<uint8_t> file, size_t at) {
    file[at] ^= 0x55;
    return file;
  };
  const auto loserDamaged = damaged(snap, frameEnd(snap, 2) - 1);                      // page 2's content checksum
  const auto winnerDamaged = damaged(snap, frameEnd(snap, 99) + PageHeaderSize + 20);  // page 100's block
  const auto cut = std::vector<uint8_t>(snap.begin(), snap.begin() + static_cast<ptrdiff_t>(frameEnd(snap, 199) + 30));

  // The same snapshot with frames of another layout (block checksums, the
  // content size in the descriptor), which the decoder reads itself.
  std::vector<RawPage> raw;
  for (const auto& [pgno, data] : db.pages) {
    LZ4F_preferences_t prefs = LZ4F_INIT_PREFERENCES;
    prefs.frameInfo.blockChecksumFlag = LZ4F_blockChecksumEnabled;
    prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    prefs.frameInfo.contentSize = data.size();
    std::vector<uint8_t> frame(LZ4F_compressFrameBound(data.size(), &prefs));
    frame.resize(LZ4F_compressFrame(frame.data(), frame.size(), data.data(), data.size(), &prefs));
    raw.push_back(RawPage{PageHeader{pgno, 0}, data, frame, std::nullopt});
  }
  const auto foreign = pgftest::CraftFile(pgftest::MakeHeader(4096, 300, 1, 1), raw, db.Sum()).bytes;

  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> inputs;
    bool fails;
  };
  const Case cases[] = {
      {"sound", {snap, inc}, false},
      {"frames of another layout", {foreign, inc}, false},
      {"losing frame damaged", {loserDamaged, inc}, true},
      {"winning frame damaged", {winnerDamaged, inc}, true},
      {"cut inside a frame", {cut, inc}, true},
      {"damaged losing frame before a cut", {loserDamaged, cut}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Merged one = Compact(c.inputs, true, 0, false, 0);
    Merged workers = Compact(c.inputs, true, 0, false, 3);
    EXPECT_EQ(Msg(one.err).empty(), !c.fails) << Msg(one.err);
    EXPECT_EQ(Msg(workers.err), Msg(one.err));
    // A page sink (a restore) fails alike, and gets the same pages.
    Recorder sinkOne, sinkWorkers;
    EXPECT_EQ(Msg(MergeToSink(c.inputs, sinkOne, 0, 0, true)), Msg(one.err));
    EXPECT_EQ(Msg(MergeToSink(c.inputs, sinkWorkers, 0, 3, true)), Msg(one.err));
    if (!c.fails) {
      EXPECT_EQ(workers.bytes, one.bytes);
      EXPECT_EQ(DecodeAll(workers.bytes).pages, b.pages);
      EXPECT_EQ(sinkOne.pages, b.pages);
      EXPECT_EQ(sinkWorkers.pages, b.pages);
    }
  }
}

// A frame of another layout may be of any length: the format allows any
// number of empty blocks before the page's. The merge hands such a page on
// compressed anew in our layout, so neither its memory nor the merged file
// grows with the frame, on one thread and on workers, into a file or a sink.
TEST(Compactor, AFrameOfAnyLengthIsMergedInOurLayout) {
  Database db;
  Pages first;
  for (uint32_t p = 1; p <= 300; ++p) first[p] = pgftest::LeafPage(4096, p);
  Commit(db, 1, 1, 300, first);
  constexpr size_t kEmptyBlocks = 1 << 20;  // 4 MiB of block size words
  std::vector<RawPage> raw;
  for (const auto& [pgno, data] : db.pages) {
    LZ4FrameWriter w;
    EXPECT_EQ(Msg(w.Begin()), "");
    EXPECT_EQ(Msg(w.Write(data)), "");
    EXPECT_EQ(Msg(w.Close()), "");
    std::vector<uint8_t> frame(w.Frame().begin(), w.Frame().end());
    if (pgno == 7) {
      std::vector<uint8_t> empties(4 * kEmptyBlocks);
      for (size_t i = 0; i < kEmptyBlocks; ++i) empties[4 * i + 3] = 0x80;  // a stored block of no bytes
      frame.insert(frame.begin() + lz4layout::kDescriptorLen, empties.begin(), empties.end());
    }
    raw.push_back(RawPage{PageHeader{pgno, 0}, data, frame, std::nullopt});
  }
  const auto padded = pgftest::CraftFile(pgftest::MakeHeader(4096, 300, 1, 1), raw, db.Sum()).bytes;
  ASSERT_GT(padded.size(), 4 * kEmptyBlocks);
  for (int threads : {0, 3}) {
    SCOPED_TRACE(threads);
    Merged m = Compact({padded}, false, 0, false, threads);
    ASSERT_EQ(Msg(m.err), "");
    EXPECT_LT(m.bytes.size(), 300 * lz4layout::MaxPageFrameLen(4096) + 64 * 1024);
    EXPECT_EQ(DecodeAll(m.bytes).pages, db.pages);
    Recorder sink;
    ASSERT_EQ(Msg(MergeToSink({padded}, sink, 0, threads, true)), "");
    EXPECT_EQ(sink.pages, db.pages);
  }
}

// Inputs with checksums merged into a file without them: by default the
// last input's post-apply checksum reaches the encoder, which refuses it;
// told to drop it (how a restore merges its chain), the merged trailer
// carries none.
TEST(Compactor, NoChecksumMergeOfInputsWithChecksums) {
  Database a;
  const auto snap = Commit(a, 1, 1, 2, Leaves({1, 2}, 1));
  Database b = a;
  const auto inc = Commit(b, 2, 2, 2, Leaves({2}, 2));
  EXPECT_NE(Msg(Compact({snap, inc}, false, HeaderFlagNoChecksum).err).find("post-apply checksum not allowed"),
            std::string::npos);
  Merged m = Compact({snap, inc}, false, HeaderFlagNoChecksum, /*dropPostApply=*/true);
  ASSERT_EQ(Msg(m.err), "");
  Decoded out = DecodeAll(m.bytes);
  EXPECT_TRUE(out.header.NoChecksum());
  EXPECT_EQ(out.post.PostApplyChecksum, 0u);
  EXPECT_EQ(out.pages, b.pages);
}

// A merge into a page sink hands over the pages the encoded merge would
// hold, in order, after a validated header; a damaged input still fails it.
TEST(Compactor, PageSinkGetsTheMergedPages) {
  Database a;
  const auto snap = Commit(a, 1, 1, 4, Leaves({1, 2, 3, 4}, 1));
  Database b = a;
  const auto inc = Commit(b, 2, 3, 3, Leaves({2}, 2));  // also drops page 4
  Recorder rec;
  ASSERT_EQ(Msg(MergeToSink({snap, inc}, rec, HeaderFlagNoChecksum)), "");
  EXPECT_TRUE(rec.finished);
  EXPECT_EQ(rec.order, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(rec.pages, b.pages);
  EXPECT_EQ(rec.header, DecodeAll(Compact({snap, inc}, false, HeaderFlagNoChecksum, true).bytes).header);

  auto badFrame = inc;
  badFrame[pgf::HeaderSize + PageHeaderSize] ^= 1;
  Recorder bad;
  EXPECT_EQ(Msg(MergeToSink({snap, badFrame}, bad, 0)), "read page header 1: lz4: not an LZ4 frame (magic 0x184d2205)");
  EXPECT_FALSE(bad.finished);
  Recorder refused;
  EXPECT_EQ(Msg(MergeToSink({snap, inc}, refused, 1)), "write header: invalid flags: 0x00000001");
  EXPECT_TRUE(refused.order.empty());
}

// A chain of transactions on a growing and shrinking database, merged whole
// and in part, always describes the database after its last transaction.
TEST(Compactor, RoundTripOfAChain) {
  std::mt19937 rng(5);
  Database db;
  std::vector<std::vector<uint8_t>> files;
  std::vector<Database> states;
  Pages first;
  for (uint32_t p = 1; p <= 30; ++p) first[p] = pgftest::LeafPage(4096, p);
  files.push_back(Commit(db, 1, 1, 30, first));
  states.push_back(db);
  const uint32_t commits[] = {30, 34, 34, 25, 28, 28, 40, 12};
  for (uint32_t commit : commits) {
    Pages changed;
    const uint32_t oldCommit = db.commit;
    for (uint32_t p = oldCommit + 1; p <= commit; ++p) changed[p] = pgftest::LeafPage(4096, 500 + p);
    for (int i = 0; i < 5; ++i) {
      const uint32_t p = 1 + static_cast<uint32_t>(rng() % commit);
      changed[p] = pgftest::LeafPage(4096, static_cast<uint32_t>(rng()));
    }
    const TXID txid = files.size() + 1;
    files.push_back(Commit(db, txid, txid, commit, changed));
    states.push_back(db);
  }

  // Everything: a snapshot of the final database.
  Merged all = Compact(files);
  ASSERT_EQ(Msg(all.err), "");
  Decoded out = DecodeAll(all.bytes);
  EXPECT_EQ(out.pages, db.pages);
  EXPECT_EQ(out.post, (Pos{files.size(), db.Sum()}));
  EXPECT_EQ(all.total, db.commit);

  // A middle run: an incremental file that takes state 2 to state 6.
  Merged mid = Compact({files.begin() + 3, files.begin() + 7});
  ASSERT_EQ(Msg(mid.err), "");
  Decoded part = DecodeAll(mid.bytes);
  EXPECT_EQ(part.header.MinTXID, 4u);
  EXPECT_EQ(part.header.PreApplyChecksum, states[2].Sum());
  Pages applied = states[2].pages;
  for (const auto& [p, data] : part.pages) applied[p] = data;
  std::erase_if(applied, [&](const auto& kv) { return kv.first > part.header.Commit; });
  EXPECT_EQ(applied, states[6].pages);
  EXPECT_EQ(part.post.PostApplyChecksum, states[6].Sum());
}

}  // namespace
}  // namespace pgf
