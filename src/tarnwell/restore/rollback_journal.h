// A rollback journal in SQLite's own format ("<db>-journal"), so that a
// follower killed half-way through applying a file leaves a hot journal
// instead of a torn database: the next SQLite connection that reads the file
// (or the restarted follower) plays it back and finds the state before the
// file. The follower writes the journal while it holds the exclusive lock and
// deletes it before releasing the lock, so live readers never see one.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include "base/error.h"
#include "base/file.h"

namespace tarnwell {

inline constexpr const char* kJournalSuffix = "-journal";

// Saves the pages of `db` that are about to change (those of `pages` that
// exist now, page 1, and any a shrink to `commit` pages cuts off) and its
// size, and flushes the journal.
base::Error writeRollbackJournal(base::File& db, const std::string& dbPath, uint32_t pageSize,
                                 const std::set<uint32_t>& pages, uint32_t commit);
// Removes the journal once the database is flushed: the change is kept.
base::Error commitRollbackJournal(const std::string& dbPath);
// Plays back a journal left by a crash, if there is one, and removes it. The
// caller holds the exclusive lock.
base::Error rollbackJournal(base::File& db, const std::string& dbPath, uint32_t pageSize);

}  // namespace tarnwell
