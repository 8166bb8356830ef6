// Builds PGF replicas from real SQLite database images, for tests, the sample
// replica and benchmarks. A History runs SQL against a real database and keeps
// the file image after every transaction; a ReplicaBuilder turns images into
// snapshots, incremental and compacted files at chosen levels with the
// project's encoder, and predicts the image a recovery of a chain must give.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "pgf/pgf.h"

struct sqlite3;

namespace testkit {

using Image = std::vector<uint8_t>;

// A real SQLite database (rollback journal, so the file is the whole state
// after every commit) whose image is recorded after every transaction.
class History {
 public:
  ~History();
  static base::Result<std::unique_ptr<History>> Create(const std::string& dbPath, uint32_t pageSize = 4096);

  // Runs `sql` as one transaction and records the image after it. Statements
  // that do not change the file (a read) still count as a transaction.
  base::Error Tx(const std::string& sql);
  // Runs `sql` as it stands, outside BEGIN/COMMIT (VACUUM cannot run inside
  // a transaction), and records the image after it as one transaction.
  base::Error Exec(const std::string& sql);
  // Runs `sql` outside the history (settings such as PRAGMA foreign_keys).
  base::Error Setup(const std::string& sql);

  // images()[t] is the database after transaction t; images()[0] is empty.
  const std::vector<Image>& images() const { return images_; }
  pgf::TXID latest() const { return images_.size() - 1; }
  uint32_t pageSize() const { return pageSize_; }
  sqlite3* db() const { return db_; }

 private:
  History() = default;
  base::Error Capture();
  std::string path_;
  sqlite3* db_ = nullptr;
  uint32_t pageSize_ = 4096;
  std::vector<Image> images_;
};

// Reads a whole file.
base::Result<Image> ReadImage(const std::string& path);

// Pages of `image` (page size `pageSize`) that SQLite's free list names as
// leaves; empty when the image has no free list.
std::set<uint32_t> FreeLeafPages(const Image& image, uint32_t pageSize);

// Encodes one PGF file. `pages` maps page numbers to page contents (exactly
// pageSize bytes each); the lock page must not be among them.
base::Result<std::vector<uint8_t>> EncodePGF(const pgf::Header& header, const std::map<uint32_t, const uint8_t*>& pages,
                                             pgf::Checksum postApply);

struct FileSpec {
  int level = 0;
  pgf::TXID minTXID = 0;
  pgf::TXID maxTXID = 0;
  // Leave out changed pages that are free-list leaves after maxTXID, as
  // SQLite may leave such pages unwritten.
  bool omitFreeLeaves = false;
  // Write the file without database checksums (flagged so in its header),
  // as the capture engine writes level files.
  bool noChecksum = false;
  // The header's NodeID: the history the engine names there.
  uint64_t nodeID = 0;
};

class ReplicaBuilder {
 public:
  // `imageAt(t)` gives the database after transaction t (t = 0: empty).
  ReplicaBuilder(std::string root, uint32_t pageSize, std::function<const Image&(pgf::TXID)> imageAt);

  // Writes root/pgf/<level>/<min>-<max>.pgf: a snapshot (every page) when
  // min is 1, else the pages that differ between the images at min-1 and max
  // (and every page beyond the older image's end). Returns the file's path.
  base::Result<std::string> Write(const FileSpec& spec);
  // The bytes Write would store, without writing them.
  base::Result<std::vector<uint8_t>> Build(const FileSpec& spec);
  std::string PathOf(const FileSpec& spec) const;

  // The image a recovery that applies `chain` in order must produce: pages
  // as the chain's files give them, truncated or extended (with zeroes) to
  // each file's size, never-written pages zero.
  Image Expected(const std::vector<FileSpec>& chain) const;

 private:
  std::set<uint32_t> PagesOf(const FileSpec& spec) const;

  std::string root_;
  uint32_t pageSize_;
  std::function<const Image&(pgf::TXID)> imageAt_;
};

// SHA-256 of a byte buffer, lower-case hex.
std::string SHA256Of(const std::vector<uint8_t>& data);

}  // namespace testkit
