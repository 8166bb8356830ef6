#include "tarnwell/recovery/sqlite_coverage.h"

#include <cstring>

#include "base/format.h"
#include "pgf/pgf.h"

namespace tarnwell {

using base::Error;
using base::Errorf;
using base::Result;

namespace {

constexpr uint32_t kMaxCommit = 0xffffffffu;
constexpr char kSQLiteHeader[16] = "SQLite format 3";  // with its terminating zero byte

bool validGeometry(uint32_t pageSize, uint32_t commit) {
  return pageSize >= 512 && pageSize <= 65536 && (pageSize & (pageSize - 1)) == 0 && commit != kMaxCommit;
}

uint32_t lockPage(uint32_t pageSize) { return pgf::LockPgno(pageSize); }

class FreeListWalk {
 public:
  FreeListWalk(uint32_t pageSize, uint32_t commit, const PagePresentFunc& present, const PageReadFunc& readPage)
      : pageSize_(pageSize), commit_(commit), lock_(lockPage(pageSize)), present_(present), readPage_(readPage) {}

  Result<std::unordered_set<uint32_t>> Run() {
    auto page1 = readRequired(1);
    if (!page1) return page1.error();
    const std::vector<uint8_t>& p1 = *page1;
    if (p1.size() < 100 || std::memcmp(p1.data(), kSQLiteHeader, 16) != 0) {
      return Error::New("invalid SQLite header for missing-page validation");
    }
    uint32_t headerPageSize = pgf::GetU16(&p1[16]);
    if (headerPageSize == 1) headerPageSize = 65536;
    if (headerPageSize != pageSize_ || pgf::GetU32(&p1[28]) != commit_) {
      return Error::New("SQLite header disagrees with PGF page size or commit");
    }
    int64_t usable = static_cast<int64_t>(pageSize_) - p1[20];
    if (usable < 480) return Error::New("invalid SQLite usable page size");
    uint32_t freeCount = pgf::GetU32(&p1[36]);
    if (freeCount > commit_) return Error::New("invalid SQLite freelist count");

    uint32_t maxLeaves = static_cast<uint32_t>(usable / 4 - 2);
    for (uint32_t trunk = pgf::GetU32(&p1[32]); trunk != 0;) {
      if (!accept(trunk)) return Errorf("invalid or duplicate SQLite freelist page %d", trunk);
      auto page = readRequired(trunk);
      if (!page) return page.error();
      const uint8_t* t = page->data();
      uint32_t leafCount = pgf::GetU32(t + 4);
      if (leafCount > maxLeaves) return Errorf("invalid SQLite freelist trunk %d", trunk);
      for (uint32_t i = 0; i < leafCount; ++i) {
        uint32_t leaf = pgf::GetU32(t + 8 + 4 * i);
        if (!accept(leaf)) return Errorf("invalid or duplicate SQLite freelist page %d", leaf);
        leaves_.insert(leaf);
      }
      trunk = pgf::GetU32(t);
    }
    if (seen_.size() != freeCount) {
      return Errorf("SQLite freelist count mismatch: got %d, expected %d", seen_.size(), freeCount);
    }
    return std::move(leaves_);
  }

 private:
  bool accept(uint32_t p) {
    if (p <= 1 || p > commit_ || p == lock_) return false;
    return seen_.insert(p).second;
  }

  Result<std::vector<uint8_t>> readRequired(uint32_t p) {
    if (p == 0 || p > commit_ || p == lock_ || !present_(p)) return Errorf("missing required SQLite page %d", p);
    auto buf = readPage_(p);
    if (!buf) return Errorf("read required SQLite page %d: %w", p, buf.error());
    if (buf->size() != pageSize_) return Errorf("invalid size for SQLite page %d", p);
    return buf;
  }

  uint32_t pageSize_;
  uint32_t commit_;
  uint32_t lock_;
  const PagePresentFunc& present_;
  const PageReadFunc& readPage_;
  std::unordered_set<uint32_t> seen_;
  std::unordered_set<uint32_t> leaves_;
};

}  // namespace

Result<std::unordered_set<uint32_t>> sqliteFreeLeafPages(uint32_t pageSize, uint32_t commit,
                                                         const PagePresentFunc& present, const PageReadFunc& readPage) {
  if (!validGeometry(pageSize, commit)) return Error::New("invalid SQLite page size or count");
  return FreeListWalk(pageSize, commit, present, readPage).Run();
}

namespace {

// The missing pages as ascending runs. Memory follows the number of runs,
// which the pages actually written bound (runs are separated by them), never
// the page count a header claims.
class MissingRuns {
 public:
  void Add(uint32_t p) {
    if (!runs_.empty() && runs_.back().last + 1 == p) {
      runs_.back().last = p;
    } else {
      runs_.push_back({p, p});
    }
  }
  bool empty() const { return runs_.empty(); }

  // The missing pages in ascending order when every one is a leaf; else the
  // lowest that is not. Stops at the first page that is not a leaf, so the
  // list it builds is never longer than the leaf set.
  Result<std::vector<uint32_t>> AllLeaves(const base::Context& ctx, const std::unordered_set<uint32_t>& leaves) const {
    std::vector<uint32_t> out;
    for (const Run& r : runs_) {
      for (uint32_t p = r.first;; ++p) {
        if ((out.size() & 4095) == 0) {
          if (Error err = ctx.Err()) return err;
        }
        if (!leaves.count(p)) return Errorf("missing required SQLite page %d (not a free leaf)", p);
        out.push_back(p);
        if (p == r.last) break;
      }
    }
    return out;
  }

 private:
  struct Run {
    uint32_t first, last;
  };
  std::vector<Run> runs_;
};

}  // namespace

Result<std::vector<uint32_t>> missingSQLitePages(const base::Context& ctx, uint32_t pageSize, uint32_t commit,
                                                 const PagePresentFunc& present, const PageReadFunc& readPage) {
  if (Error err = ctx.Err()) return err;
  if (!validGeometry(pageSize, commit)) return Error::New("invalid SQLite page size or count");
  uint32_t lock = lockPage(pageSize);
  MissingRuns missing;
  for (uint32_t p = 1; p <= commit && p != 0; ++p) {
    // Checking the context on every page would cost a lock per page; every
    // 4096 pages still stops a large scan promptly.
    if ((p & 4095) == 1) {
      if (Error err = ctx.Err()) return err;
    }
    if (p == lock) continue;
    if (!present(p)) missing.Add(p);
  }
  if (Error err = ctx.Err()) return err;
  if (missing.empty()) return std::vector<uint32_t>{};

  PageReadFunc checkedRead = [&](uint32_t p) -> Result<std::vector<uint8_t>> {
    if (Error err = ctx.Err()) return err;
    return readPage(p);
  };
  auto leaves = sqliteFreeLeafPages(pageSize, commit, present, checkedRead);
  if (!leaves) return leaves.error();
  return missing.AllLeaves(ctx, *leaves);
}

}  // namespace tarnwell
