#include "objstore/level_listing.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>

#include "pgf/pgf.h"

namespace tarnwell::objstore {

namespace {

// The MinTXID a name under `prefix` begins with, if it is a file name.
std::optional<uint64_t> minTXIDOf(std::string_view prefix, std::string_view name) {
  if (!name.starts_with(prefix)) return std::nullopt;
  auto r = pgf::ParseFilename(name.substr(prefix.size()));
  if (!r) return std::nullopt;
  return r->MinTXID;
}

}  // namespace

LevelListing::LevelListing(const base::Context& ctx, std::shared_ptr<Store> store, std::string prefix,
                           std::string start, bool details)
    : store_(std::move(store)), prefix_(std::move(prefix)), details_(details) {
  auto [c, cancel] = base::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  base::MutexLock lk(mu_);
  Piece first;
  first.start = start.empty() ? prefix_ : std::move(start);
  pieces_.push_back(std::move(first));
  startWorkers();
}

LevelListing::~LevelListing() {
  cancel_();
  std::vector<std::jthread> workers;
  {
    base::MutexLock lk(mu_);
    stopping_ = true;
    workers = std::move(workers_);
  }
  cv_.notify_all();
  workers.clear();  // joins
}

void LevelListing::startWorkers() {
  size_t pending = 0;
  for (const Piece& p : pieces_) pending += p.running || p.done ? 0 : 1;
  while (idle_ < static_cast<int>(pending) && workers_.size() < static_cast<size_t>(kListingsInFlight)) {
    workers_.emplace_back([this] { work(); });
    ++idle_;
  }
  cv_.notify_all();
}

void LevelListing::work() {
  base::MutexLock lk(mu_);
  for (;;) {
    // The next piece to list: the open end first, whose page is what cuts
    // the rest of the range, then the others in name order.
    auto pick = pieces_.end();
    bool busy = false;
    size_t n = 0;
    for (auto it = pieces_.begin(); it != pieces_.end(); ++it, ++n) {
      if (it->running) busy = true;
      if (it->running || it->done || n >= kPiecesAhead) continue;
      if (it->end.empty()) {
        pick = it;
        break;
      }
      if (pick == pieces_.end()) pick = it;
    }
    if (stopping_ ||
        (pick == pieces_.end() && !busy &&
         std::none_of(pieces_.begin(), pieces_.end(), [](const Piece& p) { return !p.done && !p.running; }))) {
      --idle_;
      cv_.notify_all();
      return;
    }
    if (pick == pieces_.end()) {
      lk.Wait(cv_);
      continue;
    }
    --idle_;
    pick->running = true;
    ListRequest q;
    q.prefix = prefix_;
    q.startAt = pick->start;
    q.endBefore = pick->end;
    q.details = details_;
    const std::string skip = pick->skip, end = pick->end;
    lk.Unlock();

    std::vector<ObjectInfo> items;
    auto it = store_->List(ctx_, std::move(q));
    // A page that brought no new name gives nothing to cut at: the piece
    // pages on by itself until one comes. The name left out is the first
    // the listing gives, on whichever page (a store may answer a page with
    // no names and more to follow).
    Result<bool> more = true;
    bool skipped = skip.empty();
    do {
      more = it->NextPage(items);
      if (more && !skipped && !items.empty()) {
        if (items.front().name == skip) items.erase(items.begin());
        skipped = true;
      }
    } while (more && *more && items.empty());
    it.reset();
    // A store that lists past the piece's end: what lies beyond is another
    // piece's, and this one is complete.
    if (more && !end.empty() && !items.empty() && items.back().name >= end) {
      items.erase(std::lower_bound(items.begin(), items.end(), end,
                                   [](const ObjectInfo& o, const std::string& e) { return o.name < e; }),
                  items.end());
      more = false;
    }

    lk.Lock();
    ++idle_;
    pick->running = false;
    pick->done = true;
    if (!more) {
      pick->err = more.error();
    } else {
      if (*more) cut(pick, items.front(), items.back());
      pick->items = std::move(items);
    }
    startWorkers();
  }
}

void LevelListing::cut(std::list<Piece>::iterator p, const ObjectInfo& first, const ObjectInfo& last) {
  std::vector<Piece> next;
  // The first new piece starts at the page's last name, which it leaves
  // out, so that names sharing that MinTXID are not lost.
  auto piece = [&](const std::string& start, const std::string& skip, uint64_t endTXID, bool open) {
    Piece n;
    n.start = start;
    n.skip = skip;
    if (!open) {
      n.endTXID = endTXID;
      n.end = endTXID == p->endTXID && !p->end.empty() ? p->end : prefix_ + pgf::TXIDString(endTXID);
    }
    next.push_back(std::move(n));
  };
  const std::optional<uint64_t> t = minTXIDOf(prefix_, last.name);
  const bool open = p->end.empty();
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // (A bounded piece's names all have a MinTXID below its end; the test is
  // written so that it cannot overflow at the largest TXIDs.)
  if (!t || *t == kMax || (!open && (p->endTXID <= *t || p->endTXID - *t <= 2))) {
    piece(last.name, last.name, p->endTXID, open);
  } else if (open) {
    // Pieces as long, in TXIDs, as this page was, and an open end.
    const std::optional<uint64_t> t0 = minTXIDOf(prefix_, first.name);
    const uint64_t span = std::max<uint64_t>(t0 && *t0 < *t ? *t - *t0 : 1, 1);
    uint64_t at = *t + 1;
    std::string start = last.name, skip = last.name;
    for (int k = 1; k < kListingsInFlight * 2 && at <= kMax - span; ++k) {
      at += span;
      piece(start, skip, at, false);
      start = prefix_ + pgf::TXIDString(at);
      skip.clear();
    }
    piece(start, skip, 0, true);
  } else {
    // The rest of a bounded piece, cut evenly.
    const uint64_t lo = *t + 1, width = p->endTXID - lo;
    const uint64_t parts = std::min<uint64_t>(static_cast<uint64_t>(kListingsInFlight), width);
    std::string start = last.name, skip = last.name;
    for (uint64_t k = 1; k <= parts; ++k) {
      const uint64_t at = k == parts ? p->endTXID : lo + width / parts * k;
      piece(start, skip, at, false);
      start = prefix_ + pgf::TXIDString(at);
      skip.clear();
    }
  }
  pieces_.insert(std::next(p), std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
}

Error LevelListing::Next(ObjectInfo& out) {
  base::MutexLock lk(mu_);
  for (;;) {
    if (err_) return err_;
    if (pieces_.empty()) return ErrListDone;
    Piece& f = pieces_.front();
    if (!f.done) {
      lk.Wait(cv_);
      continue;
    }
    if (f.read < f.items.size()) {
      out = std::move(f.items[f.read++]);
      return Error();
    }
    if (f.err) {
      err_ = f.err;
      return err_;
    }
    pieces_.pop_front();
    startWorkers();
  }
}

}  // namespace tarnwell::objstore
