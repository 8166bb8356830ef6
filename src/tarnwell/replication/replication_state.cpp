#include "tarnwell/replication/replication_state.h"

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/json.h"
#include "base/scope_guard.h"

namespace tarnwell {

namespace {

// Far beyond any record written here; a larger file is not one of ours.
constexpr int64_t kMaxStateBytes = 64 << 10;

std::string encode(const ReplicationState& s) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.LastUploadAt.time_since_epoch()).count();
  base::JsonWriter w;
  w.BeginObject()
      .Key("replica")
      .String(s.Replica)
      .Key("replica_txid")
      .String(pgf::TXIDString(s.ReplicaTXID))
      .Key("last_upload_unix_ms")
      .Int(ms)
      .EndObject();
  return w.Take() + "\n";
}

base::Result<ReplicationState> decode(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Error::New("not a JSON object");
  auto member = [&](const char* key, bool (nlohmann::json::*is)() const noexcept) -> const nlohmann::json* {
    auto it = j.find(key);
    return it != j.end() && ((*it).*is)() ? &*it : nullptr;
  };
  const nlohmann::json* replica = member("replica", &nlohmann::json::is_string);
  const nlohmann::json* txid = member("replica_txid", &nlohmann::json::is_string);
  const nlohmann::json* at = member("last_upload_unix_ms", &nlohmann::json::is_number_integer);
  if (!replica || !txid || !at) return base::Error::New("missing or mistyped members");
  ReplicationState s;
  s.Replica = replica->get<std::string>();
  auto t = pgf::ParseTXID(txid->get<std::string>());
  if (!t) return base::Errorf("replica_txid: %w", t.error());
  s.ReplicaTXID = *t;
  s.LastUploadAt = base::SysTimeFromUnixMillis(at->get<int64_t>());
  return s;
}

}  // namespace

base::Error WriteMetaFile(const std::string& metaPath, const std::string& name, const std::string& tmpName,
                          const std::string& content) {
  const std::string path = base::PathJoin(metaPath, name);
  const std::string tmp = base::PathJoin(metaPath, tmpName);
  // One writer per metadata directory (it holds the directory's lock), so the
  // fixed temporary name is never shared.
  auto f = base::File::Open(tmp, base::File::kWrite | base::File::kCreate | base::File::kTruncate, 0644);
  if (!f) return base::Errorf("create %s: %w", tmpName, f.error());
  base::ScopeGuard removeTmp([&] { (void)base::Remove(tmp); });
  if (base::Error err = base::WriteAll(*f, base::AsBytes(content))) return base::Errorf("write %s: %w", tmpName, err);
  if (base::Error err = f->Sync()) return base::Errorf("sync %s: %w", tmpName, err);
  if (base::Error err = f->Close()) return base::Errorf("close %s: %w", tmpName, err);
  if (base::Error err = base::Rename(tmp, path)) return base::Errorf("rename %s: %w", tmpName, err);
  removeTmp.Cancel();
  if (base::Error err = base::SyncDir(metaPath)) return base::Errorf("sync meta dir: %w", err);
  return base::Error();
}

base::Error WriteReplicationState(const std::string& metaPath, const ReplicationState& s) {
  return WriteMetaFile(metaPath, ReplicationStateFileName, ReplicationStateTempName, encode(s));
}

base::Result<std::optional<ReplicationState>> ReadReplicationState(const std::string& metaPath) {
  const std::string path = base::PathJoin(metaPath, ReplicationStateFileName);
  auto f = base::File::OpenRegular(path);
  if (!f) {
    if (base::IsNotExist(f.error())) return std::optional<ReplicationState>();
    return base::Errorf("read replication state: %w", f.error());
  }
  auto bytes = base::ReadAll(*f, kMaxStateBytes);
  if (!bytes) return base::Errorf("read replication state %s: %w", path, bytes.error());
  auto s = decode(std::string(bytes->begin(), bytes->end()));
  if (!s) return base::Errorf("replication state %s: %w", path, s.error());
  return std::optional<ReplicationState>(std::move(*s));
}

base::Error RemoveReplicationState(const std::string& metaPath) {
  for (const char* name : {ReplicationStateTempName, ReplicationStateFileName}) {
    if (base::Error err = base::Remove(base::PathJoin(metaPath, name)); err && !base::IsNotExist(err)) return err;
  }
  return base::Error();
}

}  // namespace tarnwell
