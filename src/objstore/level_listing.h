// LevelListing: the objects under one level's prefix, in name order, over
// several one-page listings at once. A bucket answers a listing a page
// (about a thousand names) per round trip, so a long level listed page after
// page would cost a round trip per thousand files; file names begin with
// their zero-padded MinTXID, so once a page shows how densely the names
// fall, the rest of the name range is cut at TXID boundaries into pieces
// listed side by side. A piece that turns out to hold more than a page is
// cut again after its first page. The pieces cover the name range exactly,
// whatever the names are (names that are not file names land in whichever
// piece holds them), so the result is the listing's, in its order.
//
// At most kListingsInFlight requests run at once and at most kPiecesAhead
// pieces are listed ahead of the one being read: memory is bounded by those
// pages whatever the level holds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "objstore/store.h"

namespace tarnwell::objstore {

class LevelListing final : public ObjectLister {
 public:
  static constexpr int kListingsInFlight = 8;
  static constexpr size_t kPiecesAhead = 32;

  // Lists the names under `prefix` from `start` (a name at or before which
  // the listing begins; empty: the prefix) with the attributes `fields`.
  LevelListing(const base::Context& ctx, std::shared_ptr<Store> store, std::string prefix, std::string start,
               bool details);
  // Stops the listings in flight and joins them.
  ~LevelListing() override;
  LevelListing(const LevelListing&) = delete;
  LevelListing& operator=(const LevelListing&) = delete;

  // The next object, ErrListDone at the end, or the first failure in name
  // order (which it then keeps returning).
  Error Next(ObjectInfo& out) override EXCLUDES(mu_);

 private:
  struct Piece {
    std::string start;  // names >= start
    std::string skip;   // except this one (the last name of the page before)
    std::string end;    // names < end; empty: no end
    uint64_t endTXID = 0;
    bool running = false;
    bool done = false;
    std::vector<ObjectInfo> items;
    size_t read = 0;  // items handed out
    Error err;
  };
  void work() EXCLUDES(mu_);
  // Replaces what follows piece `p` (whose page ended at `last`, more
  // following) by pieces cut at TXID boundaries.
  void cut(std::list<Piece>::iterator p, const ObjectInfo& first, const ObjectInfo& last) REQUIRES(mu_);
  void startWorkers() REQUIRES(mu_);

  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  const std::shared_ptr<Store> store_;
  const std::string prefix_;
  const bool details_;

  base::Mutex mu_;
  std::condition_variable cv_;
  std::list<Piece> pieces_ GUARDED_BY(mu_);  // in name order; the front is being read
  Error err_ GUARDED_BY(mu_);
  int idle_ GUARDED_BY(mu_) = 0;  // workers waiting for a piece
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::jthread> workers_ GUARDED_BY(mu_);
};

}  // namespace tarnwell::objstore
