// LevelListing over an in-memory store whose pages are small and whose
// answers can be shaped: empty pages, an end name ignored, a failing page,
// names added and removed while the listing runs.
#include "objstore/level_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "pgf/pgf.h"

namespace tarnwell::objstore {
namespace {

using base::Context;

constexpr pgf::TXID kTop = std::numeric_limits<pgf::TXID>::max();
const std::string kPrefix = "db/pgf/0/";

std::string fileName(pgf::TXID a, pgf::TXID b) { return kPrefix + pgf::FormatFilename(a, b); }

class memStore final : public Store {
 public:
  struct Shape {
    size_t pageSize = 5;
    bool honorEnd = true;
    bool emptyPages = false;  // an empty page, more following, before every page
    int failPage = -1;        // the n-th page asked for (from 0) fails
    // Called before each page is read, with the page's number: may change the names.
    std::function<void(int, std::set<std::string>&)> onPage = nullptr;
  };
  static Shape Pages(size_t n, bool honorEnd = true, bool emptyPages = false, int failPage = -1) {
    Shape s;
    s.pageSize = n;
    s.honorEnd = honorEnd;
    s.emptyPages = emptyPages;
    s.failPage = failPage;
    return s;
  }

  memStore(std::set<std::string> names, Shape shape) : names_(std::move(names)), shape_(std::move(shape)) {}

  int pages() {
    std::lock_guard lk(mu_);
    return pages_;
  }

  std::unique_ptr<ObjectLister> List(const Context&, ListRequest req) override {
    return std::make_unique<lister>(*this, std::move(req));
  }
  bool ListsMetadata() const override { return true; }
  Result<std::unique_ptr<ObjectReader>> OpenRange(const Context&, const std::string&, int64_t, int64_t) override {
    return Error::New("not here");
  }
  Error Create(const Context&, const std::string&, const std::map<std::string, std::string>&, base::ReaderAt&,
               int64_t) override {
    return Error::New("not here");
  }
  Error Delete(const Context&, const std::string&) override { return Error::New("not here"); }
  Result<ObjectInfo> Head(const Context&, const std::string&) override { return Error::New("not here"); }

 private:
  class lister final : public ObjectLister {
   public:
    lister(memStore& s, ListRequest req) : s_(s), req_(std::move(req)) {}
    Error Next(ObjectInfo&) override { return Error::New("paged only"); }
    Result<bool> NextPage(std::vector<ObjectInfo>& out) override {
      std::lock_guard lk(s_.mu_);
      const int n = s_.pages_++;
      if (s_.shape_.onPage) s_.shape_.onPage(n, s_.names_);
      if (n == s_.shape_.failPage) return Error::New("page failed");
      if (s_.shape_.emptyPages && !emptyGiven_) {
        emptyGiven_ = true;
        return true;
      }
      emptyGiven_ = false;
      auto it = started_ ? s_.names_.upper_bound(cursor_) : s_.names_.lower_bound(std::max(req_.prefix, req_.startAt));
      started_ = true;
      size_t k = 0;
      for (; it != s_.names_.end() && it->starts_with(req_.prefix); ++it) {
        if (s_.shape_.honorEnd && !req_.endBefore.empty() && *it >= req_.endBefore) break;
        if (k == s_.shape_.pageSize) return true;
        out.push_back(ObjectInfo{.name = *it, .size = 1, .created = {}, .metadata = std::nullopt});
        cursor_ = *it;
        ++k;
      }
      return false;
    }

   private:
    memStore& s_;
    ListRequest req_;
    bool started_ = false;
    bool emptyGiven_ = false;
    std::string cursor_;
  };

  std::mutex mu_;
  std::set<std::string> names_;
  int pages_ = 0;
  Shape shape_;
};

// The names a listing of `store` from `start` gave, and its end.
std::pair<std::vector<std::string>, Error> listAll(std::shared_ptr<Store> store, const std::string& start) {
  LevelListing l(Context::Background(), std::move(store), kPrefix, start, false);
  std::vector<std::string> out;
  for (;;) {
    ObjectInfo o;
    Error err = l.Next(o);
    if (err == ErrListDone) return {out, Error()};
    if (err) return {out, err};
    out.push_back(o.name);
  }
}

std::vector<std::string> expectedFrom(const std::set<std::string>& names, const std::string& start) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (n.starts_with(kPrefix) && n >= std::max(kPrefix, start)) out.push_back(n);
  }
  return out;
}

// "" when the lists are equal, else where they first differ.
std::string difference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return "";
  return "at " + std::to_string(i) + " of " + std::to_string(got.size()) + " (want " + std::to_string(want.size()) +
         "): got " + (i < got.size() ? got[i] : "the end") + ", want " + (i < want.size() ? want[i] : "the end");
}

// Levels of many pages, with names that share a MinTXID, that are not file
// names, that sit at the largest TXIDs, listed from a start inside them,
// over stores that page with empty pages or list past an end: every name
// once, in order.
TEST(LevelListingTest, GivesEveryNameOnceInOrderWhateverTheNamesAndPages) {
  std::mt19937_64 rng(29);
  auto txidNear = [&](pgf::TXID base, pgf::TXID spread) { return base + rng() % spread; };
  struct Case {
    const char* name;
    std::function<void(std::set<std::string>&)> fill;
  };
  const std::vector<Case> cases = {
      {"dense",
       [&](std::set<std::string>& s) {
         for (pgf::TXID t = 1; t <= 300; ++t) s.insert(fileName(t, t));
       }},
      {"clusters far apart",
       [&](std::set<std::string>& s) {
         for (int i = 0; i < 100; ++i) s.insert(fileName(txidNear(1, 50), txidNear(100, 5)));
         for (int i = 0; i < 100; ++i) s.insert(fileName(txidNear(1'000'000'007, 100), txidNear(2'000'000'000, 5)));
         for (int i = 0; i < 100; ++i) s.insert(fileName(txidNear(kTop / 2, 1000), kTop / 2 + 2000));
       }},
      {"many sharing a MinTXID",
       [&](std::set<std::string>& s) {
         for (pgf::TXID m = 0; m < 60; ++m) s.insert(fileName(700, 700 + m));
         for (pgf::TXID t = 1; t < 40; ++t) s.insert(fileName(t * 20, t * 20));
       }},
      {"at the largest TXIDs",
       [&](std::set<std::string>& s) {
         for (pgf::TXID t = kTop - 40; t != 0; ++t) s.insert(fileName(t, t));
         for (pgf::TXID t = kTop - 40; t != 0; ++t) s.insert(fileName(t, kTop));
         s.insert(fileName(1, 1));
         for (int i = 0; i < 12; ++i) s.insert(fileName(kTop - 1, kTop) + ".tmp" + std::to_string(i));
         for (int i = 0; i < 12; ++i) s.insert(kPrefix + "fffffffffffffffe-x" + std::to_string(i));
         for (int i = 0; i < 12; ++i) s.insert(kPrefix + "ffffffffffffffff-x" + std::to_string(i));
       }},
      {"names that are not file names",
       [&](std::set<std::string>& s) {
         for (pgf::TXID t = 1; t <= 120; ++t) s.insert(fileName(t * 3, t * 3 + 1));
         for (int i = 0; i < 40; ++i) {
           s.insert(kPrefix + pgf::TXIDString(txidNear(1, 400)) + "-garbage" + std::to_string(i));
           s.insert(kPrefix + pgf::TXIDString(txidNear(1, 400)).substr(0, 15) + "G" + std::to_string(i));
           s.insert(kPrefix + "sub/" + pgf::FormatFilename(i, i));
           s.insert(kPrefix + "000000000000000A-" + std::to_string(i));
           s.insert(kPrefix + std::to_string(i));
         }
         s.insert("db/pgf/00/outside");
         s.insert("db/pgf/1/" + pgf::FormatFilename(5, 5));
       }},
  };
  const std::vector<std::pair<const char*, memStore::Shape>> shapes = {
      {"pages of 5", memStore::Pages(5)},
      {"pages of 1", memStore::Pages(1)},
      {"empty pages between", memStore::Pages(4, true, true)},
      {"the end name ignored", memStore::Pages(6, false)},
      {"the end ignored, empty pages", memStore::Pages(3, false, true)},
  };
  for (const Case& c : cases) {
    std::set<std::string> names;
    c.fill(names);
    std::vector<std::string> starts = {""};
    const std::vector<std::string> all = expectedFrom(names, "");
    for (size_t k : {all.size() / 3, all.size() / 2, all.size() - 1}) {
      starts.push_back(all[k]);  // a name of the level
      auto t = pgf::ParseFilename(all[k].substr(kPrefix.size()));
      if (t) starts.push_back(kPrefix + pgf::TXIDString(t->MinTXID));  // a seek
    }
    for (const auto& [shapeName, shape] : shapes) {
      for (const std::string& start : starts) {
        SCOPED_TRACE(std::string(c.name) + ", " + shapeName + ", from " + start);
        auto [got, err] = listAll(std::make_shared<memStore>(names, shape), start);
        EXPECT_TRUE(!err) << err;
        EXPECT_EQ(difference(got, expectedFrom(names, start)), "");
      }
    }
  }
}

// A page that fails ends the listing there, after every name before the
// failed piece and none after it, whichever piece failed.
TEST(LevelListingTest, AFailedPageEndsTheListingWithItsErrorInNameOrder) {
  std::set<std::string> names;
  for (pgf::TXID t = 1; t <= 200; ++t) names.insert(fileName(t, t));
  const std::vector<std::string> all = expectedFrom(names, "");
  for (int fail = 0; fail < 40; ++fail) {
    SCOPED_TRACE(fail);
    auto [got, err] = listAll(std::make_shared<memStore>(names, memStore::Pages(5, true, false, fail)), "");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "page failed");
    ASSERT_LE(got.size(), all.size());
    EXPECT_EQ(got, std::vector<std::string>(all.begin(), all.begin() + static_cast<ptrdiff_t>(got.size())));
  }
}

// Names added and removed while the listing runs: each name there
// throughout is given once, none that never was, and always in order.
TEST(LevelListingTest, NamesChangingDuringTheListingAreNeverRepeatedOrMisordered) {
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    std::set<std::string> names;
    for (pgf::TXID t = 1; t <= 150; ++t) names.insert(fileName(t * 2, t * 2));
    const std::set<std::string> initial = names;
    auto rng = std::make_shared<std::mt19937_64>(seed);
    std::set<std::string> ever = names, removed;
    std::mutex mu;
    memStore::Shape shape = memStore::Pages(4);
    shape.onPage = [&, rng](int, std::set<std::string>& s) {
      std::lock_guard lk(mu);
      for (int k = 0; k < 3; ++k) {
        const pgf::TXID t = 1 + (*rng)() % 320;
        if ((*rng)() % 2) {
          std::string n = fileName(t, t + (*rng)() % 3);
          s.insert(n);
          ever.insert(n);
        } else if (auto it = s.lower_bound(fileName(t, 0)); it != s.end()) {
          removed.insert(*it);
          s.erase(it);
        }
      }
    };
    auto [got, err] = listAll(std::make_shared<memStore>(names, shape), "");
    ASSERT_TRUE(!err) << err;
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "a name given twice";
    std::lock_guard lk(mu);
    for (const std::string& n : got) EXPECT_TRUE(ever.count(n)) << n;
    for (const std::string& n : initial) {
      if (!removed.count(n)) {
        EXPECT_TRUE(std::binary_search(got.begin(), got.end(), n)) << "missed " << n;
      }
    }
  }
}

}  // namespace
}  // namespace tarnwell::objstore
