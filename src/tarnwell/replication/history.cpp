#include "tarnwell/replication/history.h"

#include <sys/random.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "tarnwell/replication/replication_state.h"

namespace tarnwell {

namespace {

// Far beyond any record written here.
constexpr int64_t kMaxHistoryBytes = 16 << 10;
// Earlier identities kept: enough for any run of restarts between uploads.
constexpr size_t kMaxPrevious = 16;

struct HistoryConflictMark {};

}  // namespace

HistoryID NewHistoryID() {
  for (;;) {
    uint64_t v = 0;
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v))
      v = std::random_device{}() * 0x9e3779b97f4a7c15ull;
    v &= ~HistoryStartBit;
    if (v != 0) return v;
  }
}

std::string HistoryString(HistoryID id) { return id == 0 ? "none" : pgf::TXIDString(id); }

base::Result<pgf::Header> ReadReplicaHeader(const base::Context& ctx, ReplicaClient& client, const pgf::FileInfo& fi) {
  auto rc = client.OpenPGFFile(ctx, fi.Level, fi.MinTXID, fi.MaxTXID, 0, pgf::HeaderSize);
  if (!rc) return rc.error();
  std::vector<uint8_t> b(pgf::HeaderSize);
  base::IOResult r = base::ReadFull(**rc, b);
  (void)(*rc)->Close();
  if (r.err) return base::Errorf("read header of %s: %w", pgf::FormatFilename(fi.MinTXID, fi.MaxTXID), r.err);
  pgf::Header h;
  if (base::Error err = h.UnmarshalBinary(b)) {
    return base::Errorf("header of %s: %w", pgf::FormatFilename(fi.MinTXID, fi.MaxTXID), err);
  }
  return h;
}

base::Result<std::optional<ReplicaHead>> ReadReplicaHead(const base::Context& ctx, ReplicaClient& client) {
  std::optional<pgf::FileInfo> best;
  for (int level = 0; level <= 9; ++level) {
    auto itr = client.PGFFiles(ctx, level, 0, false);
    if (!itr) return itr.error();
    while ((*itr)->Next()) {
      const pgf::FileInfo& fi = *(*itr)->Item();
      if (!best || fi.MaxTXID > best->MaxTXID) best = fi;
    }
    if (base::Error err = (*itr)->Close()) return err;
  }
  if (!best) return std::optional<ReplicaHead>();
  auto h = ReadReplicaHeader(ctx, client, *best);
  if (!h) return h.error();
  return std::optional<ReplicaHead>(ReplicaHead{*best, *h});
}

bool LocalHistory::Knows(HistoryID id) const {
  return id != 0 && (id == current || std::find(previous.begin(), previous.end(), id) != previous.end());
}

base::Result<LocalHistory> ReadLocalHistory(const std::string& metaPath) {
  const std::string path = base::PathJoin(metaPath, HistoryFileName);
  auto f = base::File::OpenRegular(path);
  if (!f) {
    if (base::IsNotExist(f.error())) return LocalHistory{};
    return base::Errorf("read history record: %w", f.error());
  }
  auto bytes = base::ReadAll(*f, kMaxHistoryBytes);
  if (!bytes) return base::Errorf("read history record %s: %w", path, bytes.error());
  std::istringstream in(std::string(bytes->begin(), bytes->end()));
  LocalHistory h;
  std::string line;
  for (int n = 0; std::getline(in, line); ++n) {
    if (n == 0 && line == "new") {
      h.startNew = true;
      continue;
    }
    auto id = pgf::ParseTXID(line);
    if (!id || *id == 0 || StartsHistory(*id)) return base::Errorf("history record %s: bad line %q", path, line);
    if (n == 0) {
      h.current = *id;
    } else {
      h.previous.push_back(*id);
    }
  }
  if (!h.startNew && h.current == 0) return base::Errorf("history record %s: empty", path);
  return h;
}

base::Error WriteLocalHistory(const std::string& metaPath, const LocalHistory& h) {
  std::string text = h.startNew ? "new\n" : pgf::TXIDString(h.current) + "\n";
  size_t kept = 0;
  for (HistoryID id : h.previous) {
    if (id == 0 || id == h.current || kept == kMaxPrevious) continue;
    text += pgf::TXIDString(id) + "\n";
    ++kept;
  }
  return WriteMetaFile(metaPath, HistoryFileName, HistoryTempName, text);
}

base::Error HistoryConflict(base::Error err) {
  std::string msg = err.message();
  return base::Error::Typed(std::move(msg), HistoryConflictMark{}, {err});
}

bool IsHistoryConflict(const base::Error& err) { return base::As<HistoryConflictMark>(err) != nullptr; }

}  // namespace tarnwell
