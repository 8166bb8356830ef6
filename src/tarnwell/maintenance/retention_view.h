// Views over a replica for retention validation: each hides files from the
// listings of the client it wraps, so that the recovery engine, run through
// the view, sees only a chosen subset of the replica. Every operation other
// than PGFFiles passes to the wrapped client unchanged. Views hold nothing
// beyond their members and are built per use; the wrapped client must
// outlive them.
//
// Also here: closeRetentionListing, how retention code finishes a listing.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "pgf/pgf.h"
#include "tarnwell/replica/replica_client.h"

namespace tarnwell {

// Asks the iterator for its iteration error, then closes it (always);
// returns the iteration error if there is one, otherwise the close error.
base::Error closeRetentionListing(pgf::FileIterator& itr);

// Forwards everything to the wrapped client; listings keep, in listing
// order, the files shows() accepts.
class filteredReplicaView : public ReplicaClient {
 public:
  explicit filteredReplicaView(ReplicaClient& client) : client_(client) {}

  base::Error DeleteAll(const Context& ctx) override { return client_.DeleteAll(ctx); }
  base::Error DeletePGFFiles(const Context& ctx, const pgf::FileInfoSlice& a) override {
    return client_.DeletePGFFiles(ctx, a);
  }
  base::Error Init(const Context& ctx) override { return client_.Init(ctx); }
  base::Result<std::unique_ptr<pgf::FileIterator>> PGFFiles(const Context& ctx, int level, TXID seek,
                                                            bool useMetadata) override;
  base::Result<std::unique_ptr<base::ReadCloser>> OpenPGFFile(const Context& ctx, int level, TXID minTXID, TXID maxTXID,
                                                              int64_t offset, int64_t size) override {
    return client_.OpenPGFFile(ctx, level, minTXID, maxTXID, offset, size);
  }
  void SetLogger(const base::Logger& logger) override { client_.SetLogger(logger); }
  std::string Type() const override { return client_.Type(); }
  base::Result<pgf::FileInfoPtr> WritePGFFile(const Context& ctx, int level, TXID minTXID, TXID maxTXID,
                                              base::Reader& rd) override {
    return client_.WritePGFFile(ctx, level, minTXID, maxTXID, rd);
  }

 protected:
  // False when no file of `level` can be shown, so the level need not be
  // listed at all.
  virtual bool listsLevel(int level) const = 0;
  virtual bool shows(const pgf::FileInfo& info) const = 0;

 private:
  ReplicaClient& client_;
};

// The two sides of one snapshot: the snapshot candidates are the level-9
// files that start at 1 and end at `txid`. With onlySnapshot the view shows
// exactly them; without, every other file of every level.
class snapshotRetentionView final : public filteredReplicaView {
 public:
  snapshotRetentionView(ReplicaClient& client, TXID txid, bool onlySnapshot)
      : filteredReplicaView(client), txid(txid), onlySnapshot(onlySnapshot) {}

  const TXID txid;
  const bool onlySnapshot;

 protected:
  bool listsLevel(int level) const override;
  bool shows(const pgf::FileInfo& info) const override;
};

// A replay of chosen files on top of the history up to `before`: shows the
// files that end at or below `before`, and the files of `files` (matched by
// level and TXID range) whatever their range.
class retentionReplayView final : public filteredReplicaView {
 public:
  retentionReplayView(ReplicaClient& client, TXID before, pgf::FileInfoSlice files)
      : filteredReplicaView(client), before(before), files(std::move(files)) {}

  const TXID before;
  const pgf::FileInfoSlice files;

 protected:
  bool listsLevel(int) const override { return true; }
  bool shows(const pgf::FileInfo& info) const override;
};

}  // namespace tarnwell
