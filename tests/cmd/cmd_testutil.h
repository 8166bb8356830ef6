// Shared pieces of the command's end-to-end tests: scratch directories, the
// environment a recovery runs in (private staging and temporary
// directories, so "nothing left behind" means "still empty"), and the
// parsing of the result record.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cmd/command_runner.h"
#include "pgf/pgf.h"
#include "testkit/replica_builder.h"

namespace cmdtest {

using Json = nlohmann::ordered_json;

// A fresh directory, removed with everything in it when dropped.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // Creates (with parents) and returns path()/rel.
  std::string Sub(const std::string& rel) const;

 private:
  std::string path_;
};

// Names in a directory, sorted; empty when it does not exist.
std::vector<std::string> Entries(const std::string& dir);

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// The directories a recovery may leave files in, watched by the tests:
// TARNWELL_TEMP_DIR for staged copies and TMPDIR for a dry run's database.
struct RecoveryDirs {
  explicit RecoveryDirs(const ScratchDir& scratch)
      : staging(scratch.Sub("staging")), tmp(scratch.Sub("tmp")), out(scratch.Sub("out")) {}
  RunSpec Spec(std::vector<std::string> args) const {
    RunSpec spec;
    spec.args = std::move(args);
    spec.env = {{"TARNWELL_TEMP_DIR", staging}, {"TMPDIR", tmp}};
    return spec;
  }
  // The same for a program built next to the tests (tarnwell,
  // sqlite-writer); with a storageHost, it talks to that Cloud Storage test
  // server.
  RunSpec BuiltSpec(const std::string& binary, std::vector<std::string> args,
                    const std::string& storageHost = "") const {
    RunSpec spec = Spec(std::move(args));
    spec.binary = BuiltPath(binary);
    if (!storageHost.empty()) spec.env["STORAGE_EMULATOR_HOST"] = storageHost;
    return spec;
  }
  // Nothing of the run stayed in the staging and temporary directories.
  void ExpectNoLeftovers() const {
    EXPECT_EQ(Entries(staging), std::vector<std::string>{}) << "staged copies left behind";
    EXPECT_EQ(Entries(tmp), std::vector<std::string>{}) << "temporary files left behind";
  }
  std::string staging, tmp, out;
};

// Writer processes of the replication tests (tools/sqlite-writer "run"): n
// writers of txns transactions each on db, seeded from seed; each starts
// from `spec` (its binary and environment) with its own arguments.
std::vector<std::unique_ptr<Child>> StartWriters(RunSpec spec, const std::string& db, int n, int txns, int seed);
// Waits for each writer and expects it to have succeeded.
void WaitWriters(std::vector<std::unique_ptr<Child>>& writers);

// The single JSON line a run printed; fails the test unless there is one.
Json ParseRecord(const RunResult& r);
// Checks what an interrupted run leaves: exit status 1 (not killed by the
// signal), "context canceled" on standard error and as the failed record's
// error; returns the record for the caller's further checks.
Json ExpectCanceledRun(const RunResult& r);

// The pages a PGF file holds and the database size it leaves.
struct PGFPages {
  pgf::Header header;
  std::set<uint32_t> pages;
  pgf::PageIndex index;
};
PGFPages DecodePGFFile(const std::string& path);

// A real SQLite database with tables, indexes and foreign keys, taken through
// inserts, updates and deletes that leave free-list pages, a shrink (DELETE
// then VACUUM) and new growth, with its image kept after every transaction.
// Built once per test program.
struct Catalogue {
  std::unique_ptr<testkit::History> history;
  pgf::TXID shrunk = 0;  // the first state after the VACUUM
  // Rows that grow the file are added at bigIn and deleted at bigOut: the
  // pages they took are free-list leaves from bigOut on.
  pgf::TXID bigIn = 0, bigOut = 0;
  pgf::TXID latest = 0;

  const testkit::Image& At(pgf::TXID t) const { return history->images().at(t); }
  uint32_t PageSize() const { return history->pageSize(); }
  testkit::ReplicaBuilder Builder(const std::string& root) const;
};
const Catalogue& TheCatalogue();

}  // namespace cmdtest
