#include "testkit/replica_builder.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "internal/mkdir_all.h"
#include "pgf/encoder.h"
#include "tarnwell/recovery/digest.h"
#include "tarnwell/recovery/sqlite_coverage.h"
#include "tarnwell/tarnwell.h"

namespace testkit {

using base::Error;
using base::Errorf;
using base::Result;

History::~History() { sqlite3_close_v2(db_); }

Result<std::unique_ptr<History>> History::Create(const std::string& dbPath, uint32_t pageSize) {
  std::unique_ptr<History> h(new History());
  h->path_ = dbPath;
  h->pageSize_ = pageSize;
  int rc = sqlite3_open_v2(dbPath.c_str(), &h->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) return Errorf("open %s: %s", dbPath, sqlite3_errstr(rc));
  if (Error err =
          h->Setup(base::Format("PRAGMA page_size=%d; PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF;", pageSize)))
    return err;
  h->images_.emplace_back();  // the state before the first transaction
  return h;
}

Error History::Setup(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string m = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return Errorf("sqlite: %s", m);
  }
  return Error();
}

Error History::Tx(const std::string& sql) {
  if (Error err = Setup("BEGIN; " + sql + "; COMMIT;")) {
    (void)Setup("ROLLBACK");
    return err;
  }
  return Capture();
}

Error History::Exec(const std::string& sql) {
  if (Error err = Setup(sql)) return err;
  return Capture();
}

Error History::Capture() {
  auto img = ReadImage(path_);
  if (!img) return img.error();
  images_.push_back(std::move(*img));
  return Error();
}

Result<Image> ReadImage(const std::string& path) {
  auto f = base::File::OpenRead(path);
  if (!f) return f.error();
  return base::ReadAll(*f);
}

std::set<uint32_t> FreeLeafPages(const Image& image, uint32_t pageSize) {
  std::set<uint32_t> out;
  uint32_t commit = static_cast<uint32_t>(image.size() / pageSize);
  if (commit == 0) return out;
  auto leaves = tarnwell::sqliteFreeLeafPages(
      pageSize, commit, [](uint32_t) { return true; },
      [&](uint32_t p) -> Result<std::vector<uint8_t>> {
        const uint8_t* b = image.data() + static_cast<size_t>(p - 1) * pageSize;
        return std::vector<uint8_t>(b, b + pageSize);
      });
  if (leaves) out.insert(leaves->begin(), leaves->end());
  return out;
}

Result<std::vector<uint8_t>> EncodePGF(const pgf::Header& header, const std::map<uint32_t, const uint8_t*>& pages,
                                       pgf::Checksum postApply) {
  base::BufferWriter out;
  pgf::Encoder enc(out);
  if (Error err = enc.EncodeHeader(header)) return err;
  for (const auto& [pgno, data] : pages) {
    if (Error err = enc.EncodePage(pgf::PageHeader{pgno, 0}, base::ConstBytes(data, header.PageSize))) return err;
  }
  enc.SetPostApplyChecksum(postApply);
  if (Error err = enc.Close()) return err;
  return std::move(out.bytes());
}

ReplicaBuilder::ReplicaBuilder(std::string root, uint32_t pageSize, std::function<const Image&(pgf::TXID)> imageAt)
    : root_(std::move(root)), pageSize_(pageSize), imageAt_(std::move(imageAt)) {}

std::string ReplicaBuilder::PathOf(const FileSpec& spec) const {
  return tarnwell::PGFFilePath(root_, spec.level, spec.minTXID, spec.maxTXID);
}

std::set<uint32_t> ReplicaBuilder::PagesOf(const FileSpec& spec) const {
  const Image& after = imageAt_(spec.maxTXID);
  uint32_t commit = static_cast<uint32_t>(after.size() / pageSize_);
  uint32_t lock = pgf::LockPgno(pageSize_);
  std::set<uint32_t> pages;
  if (spec.minTXID == 1) {
    for (uint32_t p = 1; p <= commit; ++p) {
      if (p != lock) pages.insert(p);
    }
    return pages;
  }
  const Image& before = imageAt_(spec.minTXID - 1);
  std::set<uint32_t> leaves;
  if (spec.omitFreeLeaves) leaves = FreeLeafPages(after, pageSize_);
  for (uint32_t p = 1; p <= commit; ++p) {
    if (p == lock || leaves.count(p)) continue;
    size_t off = static_cast<size_t>(p - 1) * pageSize_;
    bool changed =
        off + pageSize_ > before.size() || std::memcmp(before.data() + off, after.data() + off, pageSize_) != 0;
    if (changed) pages.insert(p);
  }
  return pages;
}

Result<std::vector<uint8_t>> ReplicaBuilder::Build(const FileSpec& spec) {
  const Image& after = imageAt_(spec.maxTXID);
  pgf::Header h;
  h.Version = pgf::Version;
  h.PageSize = pageSize_;
  h.Commit = static_cast<uint32_t>(after.size() / pageSize_);
  h.MinTXID = spec.minTXID;
  h.NodeID = spec.nodeID;
  h.MaxTXID = spec.maxTXID;
  h.Timestamp =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (spec.noChecksum) h.Flags = pgf::HeaderFlagNoChecksum;
  if (spec.minTXID > 1 && !spec.noChecksum) {
    const Image& before = imageAt_(spec.minTXID - 1);
    h.PreApplyChecksum =
        pgf::DatabaseChecksum(base::ConstBytes(before), pageSize_, static_cast<uint32_t>(before.size() / pageSize_));
  }
  std::map<uint32_t, const uint8_t*> pages;
  for (uint32_t p : PagesOf(spec)) pages[p] = after.data() + static_cast<size_t>(p - 1) * pageSize_;
  if (spec.noChecksum) return EncodePGF(h, pages, 0);
  return EncodePGF(h, pages, pgf::DatabaseChecksum(base::ConstBytes(after), pageSize_, h.Commit));
}

Result<std::string> ReplicaBuilder::Write(const FileSpec& spec) {
  auto bytes = Build(spec);
  if (!bytes) return bytes.error();
  std::string path = PathOf(spec);
  if (Error err = tarnwell::internal::MkdirAll(base::PathDir(path), std::nullopt)) return err;
  std::string data(bytes->begin(), bytes->end());
  if (Error err = base::WriteFileString(path, data)) return err;
  return path;
}

Image ReplicaBuilder::Expected(const std::vector<FileSpec>& chain) const {
  Image img;
  for (const FileSpec& spec : chain) {
    if (spec.minTXID == 1) img.clear();
    const Image& after = imageAt_(spec.maxTXID);
    img.resize(after.size(), 0);
    for (uint32_t p : PagesOf(spec)) {
      size_t off = static_cast<size_t>(p - 1) * pageSize_;
      std::memcpy(img.data() + off, after.data() + off, pageSize_);
    }
  }
  return img;
}

std::string SHA256Of(const std::vector<uint8_t>& data) {
  base::BytesReader r{base::ConstBytes(data)};
  auto d = tarnwell::SHA256Hex(r);
  return d ? *d : "";
}

}  // namespace testkit
