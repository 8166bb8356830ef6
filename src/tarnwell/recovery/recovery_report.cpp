#include "tarnwell/recovery/recovery_report.h"

namespace tarnwell {

void RecoveryObject::WriteJSON(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("level").Int(Level);
  w.Key("min_txid").String(MinTXID);
  w.Key("max_txid").String(MaxTXID);
  w.Key("size").Int(Size);
  if (!SHA256.empty()) w.Key("sha256").String(SHA256);
  if (!Error.empty()) w.Key("error").String(Error);
  w.EndObject();
}

void RecoveryReport::WriteJSONMembers(base::JsonWriter& w) const {
  w.Key("version").Int(Version);
  w.Key("status").String(Status);
  w.Key("requested_txid").String(RequestedTXID);
  if (!RecoveredTXID.empty()) w.Key("recovered_txid").String(RecoveredTXID);
  w.Key("sources").BeginArray();
  for (const auto& o : Sources) o.WriteJSON(w);
  w.EndArray();
  w.Key("rejected").BeginArray();
  for (const auto& o : Rejected) o.WriteJSON(w);
  w.EndArray();
  w.Key("zero_filled_pages").BeginArray();
  for (uint32_t p : ZeroFilledPages) w.Uint(p);
  w.EndArray();
  if (!Integrity.empty()) w.Key("integrity").String(Integrity);
  if (!ForeignKeys.empty()) w.Key("foreign_keys").String(ForeignKeys);
  if (!OutputPath.empty()) w.Key("output_path").String(OutputPath);
  if (!OutputSHA256.empty()) w.Key("output_sha256").String(OutputSHA256);
}

}  // namespace tarnwell
