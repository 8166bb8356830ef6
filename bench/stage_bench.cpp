// Staging throughput against a plain copy of the same file.
//
//   stage_bench [data dir] [runs]
//
// Stages a 256 MiB level-9 PGF file from a local file into TARNWELL_TEMP_DIR
// (when unset: <data dir>/tmp) with StagePGF, and copies the same file into
// the same directory with cp. Both run `runs` times (default 5) after one
// warm-up each, alternating, so that both meet the same page cache; the
// medians give:
//
//   stage_gbps: <bytes of the file per second of staging, GB/s>
//   stage_vs_cp: <staging throughput / cp throughput>
//   cp_gbps: <cp throughput, GB/s>
//
// The input is generated once into <data dir>/stage-256mib.pgf (default data
// dir: ./bench-data) and reused: pages that look like SQLite table pages, a
// header, cells of words and integers, so that LZ4 has the kind of work it
// has on real databases.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "figure_util.h"
#include "pgf/encoder.h"
#include "pgf/pgf.h"
#include "tarnwell/recovery/validated_pgf.h"
#include "tarnwell/tarnwell.h"

namespace {

using base::Error;

constexpr int64_t kFileBytes = int64_t{256} << 20;
constexpr uint32_t kPageSize = 4096;

// Fills a page the way a table leaf looks: a small header, a cell pointer
// array, then records of integers and text.
class PageGen {
 public:
  explicit PageGen(uint64_t seed) : rng_(seed) {}
  void Fill(uint8_t* page, uint32_t pgno) {
    std::memset(page, 0, kPageSize);
    page[0] = 0x0d;
    pgf::PutU32(page + 8, pgno);
    size_t pos = kPageSize;
    size_t cell = 12;
    while (pos > cell + 260) {
      std::string rec = Record();
      pos -= rec.size();
      std::memcpy(page + pos, rec.data(), rec.size());
      pgf::PutU16(page + cell, static_cast<uint16_t>(pos));
      cell += 2;
    }
  }

 private:
  std::string Record() {
    static const char* const kWords[] = {"delivery", "invoice", "priority", "customer",  "requested", "return",
                                         "window",   "fragile", "express",  "warehouse", "pallet",    "refund",
                                         "account",  "billing", "address",  "pending",   "courier",   "the",
                                         "and",      "with",    "please",   "leave",     "at",        "door"};
    std::string r;
    uint64_t id = rng_();
    r.append(reinterpret_cast<const char*>(&id), 8);
    const size_t want = 30 + rng_() % 200;
    while (r.size() < want) {
      r += kWords[rng_() % std::size(kWords)];
      r.push_back(' ');
      if (rng_() % 4 == 0) r += std::to_string(rng_() % 1000000);
    }
    return r;
  }
  std::mt19937_64 rng_;
};

// Writes a complete snapshot of at least kFileBytes bytes. Written under a
// temporary name and renamed, so a present file is a complete one.
Error generate(const std::string& path) {
  const std::string tmp = path + ".tmp";
  // Enough pages to pass the size at any plausible compression; the header
  // needs the count up front, so count with a dry run of the same pages.
  uint32_t commit = 0;
  {
    base::DiscardWriter sink;
    pgf::Encoder enc(sink);
    pgf::Header h{.Version = pgf::Version, .PageSize = kPageSize, .Commit = 0x3fffffff, .MinTXID = 1, .MaxTXID = 1};
    if (Error err = enc.EncodeHeader(h)) return err;
    PageGen gen(7);
    std::vector<uint8_t> page(kPageSize);
    while (enc.N() < kFileBytes) {
      ++commit;
      if (commit == pgf::LockPgno(kPageSize)) return Error::New("stage input would reach the lock page");
      gen.Fill(page.data(), commit);
      if (Error err = enc.EncodePage(pgf::PageHeader{commit, 0}, page)) return err;
    }
  }
  auto f = base::File::Open(tmp, base::File::kWrite | base::File::kCreate | base::File::kTruncate);
  if (!f) return f.error();
  struct Buffered final : base::Writer {
    base::File& f;
    std::vector<uint8_t> buf;
    explicit Buffered(base::File& f) : f(f) {}
    base::IOResult Write(base::ConstBytes p) override {
      buf.insert(buf.end(), p.begin(), p.end());
      if (buf.size() >= (1u << 20)) {
        if (Error err = Flush()) return {0, err};
      }
      return {p.size(), Error()};
    }
    Error Flush() {
      Error err = base::WriteAll(f, buf);
      buf.clear();
      return err;
    }
  } w(*f);
  pgf::Encoder enc(w);
  pgf::Header h{.Version = pgf::Version, .PageSize = kPageSize, .Commit = commit, .MinTXID = 1, .MaxTXID = 1};
  if (Error err = enc.EncodeHeader(h)) return err;
  PageGen gen(7);
  std::vector<uint8_t> page(kPageSize);
  pgf::Checksum sum = pgf::ChecksumFlag;
  for (uint32_t p = 1; p <= commit; ++p) {
    gen.Fill(page.data(), p);
    if (Error err = enc.EncodePage(pgf::PageHeader{p, 0}, page)) return err;
    sum = (sum ^ pgf::ChecksumPage(p, page)) | pgf::ChecksumFlag;
  }
  enc.SetPostApplyChecksum(sum);
  if (Error err = enc.Close()) return err;
  if (Error err = w.Flush()) return err;
  if (Error err = f->Close()) return err;
  return base::Rename(tmp, path);
}

// One staging, timed; the staged copy is removed afterwards, outside the time.
double stageOnce(const std::string& input) {
  auto f = base::File::OpenRead(input);
  if (!f) {
    std::fprintf(stderr, "open %s: %s\n", input.c_str(), f.error().message().c_str());
    std::exit(1);
  }
  const auto start = figure::Clock::now();
  auto v = tarnwell::StagePGF(base::Context::Background(), *f, tarnwell::SnapshotLevel, 1, 1);
  const double s = figure::SecondsSince(start);
  if (!v) {
    std::fprintf(stderr, "stage: %s\n", v.error().message().c_str());
    std::exit(1);
  }
  (void)(*v)->Close();
  return s;
}

double cpOnce(const std::string& input, const std::string& dir) {
  const std::string dst = base::PathJoin(dir, "stage-bench-cp.pgf");
  figure::ChildRun r = figure::Run({"cp", input, dst});
  (void)base::Remove(dst);
  if (!r.ok) std::exit(1);
  return r.seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string data = argc > 1 ? argv[1] : "bench-data";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (!figure::PrepareDataDirs(data)) return 1;
  const std::string tempDir = base::Getenv(tarnwell::kTempDirEnv);

  const std::string input = base::PathJoin(data, "stage-256mib.pgf");
  if (figure::FileSize(input) < kFileBytes) {
    if (Error err = generate(input)) {
      std::fprintf(stderr, "generate %s: %s\n", input.c_str(), err.message().c_str());
      return 1;
    }
  }
  const double bytes = static_cast<double>(figure::FileSize(input));

  (void)cpOnce(input, tempDir);
  (void)stageOnce(input);
  std::vector<double> cp, stage;
  for (int i = 0; i < runs; ++i) {
    cp.push_back(cpOnce(input, tempDir));
    stage.push_back(stageOnce(input));
  }
  const double cpGbps = bytes / figure::Median(cp) / 1e9;
  const double stageGbps = bytes / figure::Median(stage) / 1e9;
  std::fprintf(stderr, "input %s: %.0f bytes; cp %.3f s, stage %.3f s (medians of %d)\n", input.c_str(), bytes,
               figure::Median(cp), figure::Median(stage), runs);
  std::printf("stage_gbps: %.2f\n", stageGbps);
  std::printf("stage_vs_cp: %.2f\n", stageGbps / cpGbps);
  std::printf("cp_gbps: %.2f\n", cpGbps);
  return 0;
}
