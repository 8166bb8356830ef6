// A replica holds the history of one database: the TXIDs it produced, from
// the snapshot that started the history on. A history is named by an
// identity drawn at random when it starts, written into the NodeID field of
// the header of every level-0 file the engine captures (and carried by the
// files merged from them), and recorded in the metadata directory, so that a
// replicating process can tell whether the replica it is given holds its own
// database's history before it writes anything into it.
//
// NodeID layout: the low 63 bits are the identity; the top bit marks the
// file that starts the history (a snapshot holding every page), after which
// a file of another history may follow a file of this one. NodeID 0 is "no
// identity": files written before identities existed, or by other writers;
// they restore as ever and agree with any history.
//
// The local record, `tarnwell-history` in the metadata directory, holds the
// current identity and the ones this directory had before (a history it
// started over from may still be the replica's newest), or "new" after
// `tarnwell reset`: the next process starts a new history in whatever
// replica it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pgf/pgf.h"
#include "tarnwell/replica/replica_client.h"

namespace tarnwell {

using HistoryID = uint64_t;

inline constexpr uint64_t HistoryStartBit = pgf::NodeIDStartBit;
inline constexpr const char* HistoryFileName = "tarnwell-history";
inline constexpr const char* HistoryTempName = "tarnwell-history.tmp";

// A fresh identity: random, never 0, without the start bit.
HistoryID NewHistoryID();
// The identity a NodeID names (0: none).
inline HistoryID HistoryOf(uint64_t nodeID) { return nodeID & ~HistoryStartBit; }
inline bool StartsHistory(uint64_t nodeID) { return (nodeID & HistoryStartBit) != 0; }
// 16 lower-case hex digits, "none" for 0.
std::string HistoryString(HistoryID id);

// The header of one replica file (its first HeaderSize bytes).
base::Result<pgf::Header> ReadReplicaHeader(const base::Context& ctx, ReplicaClient& client, const pgf::FileInfo& fi);
// The replica's newest file over every level (the largest MaxTXID; at equal
// MaxTXID the lowest level) with its header; nullopt for an empty replica.
struct ReplicaHead {
  pgf::FileInfo file;
  pgf::Header header;
};
base::Result<std::optional<ReplicaHead>> ReadReplicaHead(const base::Context& ctx, ReplicaClient& client);

struct LocalHistory {
  // 0: none recorded (a directory that never replicated, or lost).
  HistoryID current = 0;
  // `tarnwell reset` asked for a new history.
  bool startNew = false;
  // Histories this directory replicated before the current one, newest first.
  std::vector<HistoryID> previous;

  bool Knows(HistoryID id) const;
};

base::Result<LocalHistory> ReadLocalHistory(const std::string& metaPath);
base::Error WriteLocalHistory(const std::string& metaPath, const LocalHistory& h);

// The error a process stops with when the replica is not its database's
// history, or another process writes the same history into it: waiting
// will not cure it, so replication stops rather than retry.
base::Error HistoryConflict(base::Error err);
bool IsHistoryConflict(const base::Error& err);

}  // namespace tarnwell
