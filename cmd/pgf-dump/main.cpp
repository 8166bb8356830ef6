// pgf-dump: decodes and verifies one PGF file and prints what it holds: the
// header, the pages (how many, which numbers), the position it leaves the
// database at, and whether every check passed. Exit status 1 with the reason
// on standard error when the file does not verify; 2 on a usage error; 0
// for -h.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "base/bufio.h"
#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/process.h"
#include "pgf/decoder.h"
#include "pgf/pgf.h"

namespace {

using base::Error;
using base::Format;

// Page numbers as ranges: "1-4, 6, 9-12".
std::string Ranges(const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  std::string s;
  for (const auto& [first, last] : ranges) {
    if (!s.empty()) s += ", ";
    s += first == last ? Format("%d", first) : Format("%d-%d", first, last);
  }
  return s.empty() ? "none" : s;
}

std::string Time(int64_t ms) {
  using namespace std::chrono;
  if (ms < 0) return Format("%d ms", ms);
  const sys_time<milliseconds> t{milliseconds(ms)};
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss<milliseconds> hms(t - day);
  if (!ymd.ok()) return Format("%d ms", ms);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  return buf;
}

struct Dump {
  pgf::Header header;
  std::vector<std::pair<uint32_t, uint32_t>> pages;
  int pageCount = 0;
  pgf::Trailer trailer;
  pgf::Pos post;
};

// Reads the whole file through the decoder, noting the page numbers.
Error Decode(const std::string& path, Dump& d) {
  base::Result<base::File> f = base::File::OpenRead(path);
  if (!f.ok()) return f.error();
  base::BufferedReader r(*f);
  pgf::Decoder dec(r);
  if (Error err = dec.DecodeHeader()) return base::Errorf("decode header: %w", err);
  d.header = dec.Header();
  // The decoder's own page walk, frames checked on its workers; the hook
  // still sees the pages in file order.
  pgf::Decoder::PageCheckHooks hooks;
  hooks.after = [&](const pgf::PageHeader& hdr) -> Error {
    if (!d.pages.empty() && d.pages.back().second + 1 == hdr.Pgno) {
      d.pages.back().second = hdr.Pgno;
    } else {
      d.pages.emplace_back(hdr.Pgno, hdr.Pgno);
    }
    return Error();
  };
  pgf::Decoder::PageCheckResult res = dec.CheckPages(hooks, pgf::Decoder::DefaultCheckThreads());
  if (res.err) return base::Errorf("decode page %d: %w", res.page, res.err);
  d.pageCount = dec.PageN();
  if (Error err = dec.Close()) return base::Errorf("close reader: %w", err);
  d.trailer = dec.Trailer();
  d.post = dec.PostApplyPos();
  return Error();
}

void Field(const char* label, const std::string& value) { std::printf("%-20s %s\n", label, value.c_str()); }

void Print(const std::string& path, int64_t size, const Dump& d) {
  const pgf::Header& h = d.header;
  Field("file:", path);
  Field("size:", Format("%d bytes", size));
  Field("version:", Format("%d", h.Version));
  Field("flags:", Format("0x%08x", h.Flags) + (h.NoChecksum() ? " (no database checksums)" : ""));
  Field("page size:", Format("%d", h.PageSize));
  Field("commit:", Format("%d pages", h.Commit));
  Field("transactions:", Format("%s-%s", h.MinTXID, h.MaxTXID) + (h.IsSnapshot() ? " (snapshot)" : ""));
  Field("timestamp:", Time(h.Timestamp));
  Field("pre-apply position:", h.PreApplyPos().String());
  Field("wal:", Format("offset %d, size %d, salts %08x %08x", h.WALOffset, h.WALSize, h.WALSalt1, h.WALSalt2));
  Field("node id:", Format("%d", h.NodeID));
  Field("pages:", Format("%d", d.pageCount));
  Field("page numbers:", Ranges(d.pages));
  Field("post-apply position:", d.post.String());
  Field("file checksum:", pgf::ChecksumString(d.trailer.FileChecksum));
  Field("verified:", "yes");
}

}  // namespace

int main(int argc, char** argv) {
  // The same bytes on every platform (no "\r\n" on Windows), and the
  // argument as UTF-8 whatever the system's code page.
  base::PrepareCommandProcess();
  const std::vector<std::string> args = base::CommandLineArgs(argc, argv);
  const std::string usage = "usage: pgf-dump FILE\n\nDecodes and verifies a PGF file and prints what it holds.\n";
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "-help" || args[0] == "--help")) {
    std::fputs(usage.c_str(), stderr);
    return 0;
  }
  if (args.size() != 1 || args[0][0] == '-') {
    std::fputs(usage.c_str(), stderr);
    return 2;
  }
  const std::string path = args[0];
  base::Result<base::FileStat> st = base::Stat(path);
  if (!st.ok()) {
    std::fprintf(stderr, "pgf-dump: %s\n", st.error().message().c_str());
    return 1;
  }
  Dump d;
  if (Error err = Decode(path, d)) {
    std::fprintf(stderr, "pgf-dump: %s: not a valid PGF file: %s\n", path.c_str(), err.message().c_str());
    return 1;
  }
  Print(path, st->size, d);
  return 0;
}
