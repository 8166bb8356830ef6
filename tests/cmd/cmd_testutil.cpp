#include "cmd/cmd_testutil.h"

#include "base/file.h"
#include "base/io.h"
#include "internal/mkdir_all.h"
#include "pgf/decoder.h"

namespace cmdtest {

ScratchDir::ScratchDir() {
  auto d = base::MkdirTemp("", "cmd-test-*");
  if (!d) ADD_FAILURE() << d.error().message();
  path_ = d ? *d : "";
}

ScratchDir::~ScratchDir() {
  if (!path_.empty()) (void)base::RemoveAll(path_);
}

std::string ScratchDir::Sub(const std::string& rel) const {
  std::string p = base::PathJoin(path_, rel);
  if (base::Error err = tarnwell::internal::MkdirAll(p, std::nullopt)) ADD_FAILURE() << err.message();
  return p;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = base::ReadDir(dir);
  if (!entries) return names;
  for (const auto& e : *entries) names.push_back(e.name);
  return names;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  auto s = base::ReadFileString(path);
  if (!s) {
    ADD_FAILURE() << s.error().message();
    return {};
  }
  return std::vector<uint8_t>(s->begin(), s->end());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (base::Error err = tarnwell::internal::MkdirAll(base::PathDir(path), std::nullopt)) {
    ADD_FAILURE() << err.message();
    return;
  }
  std::string data(bytes.begin(), bytes.end());
  if (base::Error err = base::WriteFileString(path, data)) ADD_FAILURE() << err.message();
}

Json ParseRecord(const RunResult& r) {
  if (r.out.empty() || r.out.back() != '\n' || r.out.find('\n') != r.out.size() - 1) {
    ADD_FAILURE() << "want one JSON line on standard output, got: " << r.out << "\nstderr: " << r.err;
    return Json::object();
  }
  Json j = Json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    ADD_FAILURE() << "not JSON: " << r.out;
    return Json::object();
  }
  return j;
}

PGFPages DecodePGFFile(const std::string& path) {
  PGFPages out;
  std::vector<uint8_t> bytes = ReadBytes(path);
  base::BytesReader rd{base::ConstBytes(bytes)};
  pgf::Decoder dec(rd);
  if (base::Error err = dec.DecodeHeader()) {
    ADD_FAILURE() << path << ": " << err.message();
    return out;
  }
  out.header = dec.Header();
  std::vector<uint8_t> page(out.header.PageSize);
  for (;;) {
    pgf::PageHeader ph;
    base::Error err = dec.DecodePage(ph, base::Bytes(page));
    if (err == base::ErrEOF) break;
    if (err) {
      ADD_FAILURE() << path << ": " << err.message();
      return out;
    }
    out.pages.insert(ph.Pgno);
  }
  if (base::Error err = dec.Close()) ADD_FAILURE() << path << ": " << err.message();
  out.index = dec.PageIndex();
  return out;
}

}  // namespace cmdtest
