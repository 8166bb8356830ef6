#include "tarnwell/maintenance/retention_view.h"

#include <utility>
#include <vector>

#include "tarnwell/tarnwell.h"

namespace tarnwell {

using base::Error;
using base::Result;

Error closeRetentionListing(pgf::FileIterator& itr) {
  Error iterErr = itr.Err();
  Error closeErr = itr.Close();
  return iterErr ? iterErr : closeErr;
}

namespace {

// The kept copies, handed out in the order they were listed.
class keptFiles final : public pgf::FileIterator {
 public:
  explicit keptFiles(pgf::FileInfoSlice a) : a_(std::move(a)) {}
  Error Close() override { return Error(); }
  Error Err() override { return Error(); }
  pgf::FileInfoPtr Item() override { return pos_ > 0 && pos_ <= a_.size() ? a_[pos_ - 1] : nullptr; }
  bool Next() override {
    if (pos_ < a_.size()) {
      ++pos_;
      return true;
    }
    pos_ = a_.size() + 1;
    return false;
  }

 private:
  pgf::FileInfoSlice a_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::unique_ptr<pgf::FileIterator>> filteredReplicaView::PGFFiles(const Context& ctx, int level, TXID seek,
                                                                         bool useMetadata) {
  if (!listsLevel(level)) return std::unique_ptr<pgf::FileIterator>(std::make_unique<keptFiles>(pgf::FileInfoSlice{}));
  auto itr = client_.PGFFiles(ctx, level, seek, useMetadata);
  if (!itr) return itr.error();
  pgf::FileInfoSlice kept;
  while ((*itr)->Next()) {
    pgf::FileInfoPtr item = (*itr)->Item();
    if (!item) continue;
    auto copy = std::make_shared<const pgf::FileInfo>(*item);
    if (shows(*copy)) kept.push_back(std::move(copy));
  }
  if (Error err = closeRetentionListing(**itr)) return err;
  return std::unique_ptr<pgf::FileIterator>(std::make_unique<keptFiles>(std::move(kept)));
}

bool snapshotRetentionView::listsLevel(int level) const { return !onlySnapshot || level == SnapshotLevel; }

bool snapshotRetentionView::shows(const pgf::FileInfo& info) const {
  const bool candidate = info.Level == SnapshotLevel && info.MinTXID == 1 && info.MaxTXID == txid;
  return candidate == onlySnapshot;
}

bool retentionReplayView::shows(const pgf::FileInfo& info) const {
  if (info.MaxTXID <= before) return true;
  for (const pgf::FileInfoPtr& f : files) {
    if (f->Level == info.Level && f->MinTXID == info.MinTXID && f->MaxTXID == info.MaxTXID) return true;
  }
  return false;
}

}  // namespace tarnwell
