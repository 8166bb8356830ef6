// Encoder writes one PGF file to a forward-only sink: the header, the pages in
// ascending order, then on Close the end-of-pages marker, the page index and
// the trailer. It enforces the format's ordering rules as it writes, so every
// file it completes is one the decoder and staged validation accept. It keeps
// the file checksum; the database checksum is the caller's to supply
// (SetPostApplyChecksum), since only the caller knows the whole database.
//
// Calling order: EncodeHeader, EncodePage for each page, SetPostApplyChecksum
// (unless the header says the file carries no checksums), Close. A failed call
// leaves the state as it was; the sink then holds an incomplete file, which
// the caller discards. The encoder never closes the sink.
//
// One LZ4 context and one frame buffer serve every page; the index (one entry
// per page) is the only thing that grows.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "pgf/lz4_frame.h"
#include "pgf/pgf.h"

namespace pgf {

class Encoder {
 public:
  explicit Encoder(base::Writer& w);

  Error EncodeHeader(const pgf::Header& hdr);
  // Writes one page; data must be exactly one page long.
  Error EncodePage(const PageHeader& hdr, base::ConstBytes data);
  void SetPostApplyChecksum(Checksum chksum) { trailer_.PostApplyChecksum = chksum; }
  // Finishes the file. A second Close after a successful one does nothing.
  Error Close();

  const pgf::Header& Header() const { return header_; }
  // Bytes written so far; after Close, the file size.
  int64_t N() const { return n_; }
  Pos PostApplyPos() const { return {header_.MaxTXID, trailer_.PostApplyChecksum}; }

 private:
  enum class State { kHeader, kPage, kClosed };
  static std::string_view StateName(State s);

  Error CheckPageOrder(uint32_t pgno) const;
  Error WritePlain(base::ConstBytes p);
  Error WriteCompressed(base::ConstBytes data);
  Error WriteIndex();

  base::Writer& w_;
  LZ4FrameWriter zw_;
  State state_ = State::kHeader;
  pgf::Header header_;
  pgf::Trailer trailer_;
  Hasher hash_;
  // Offset and size of every page written. Pages arrive in strictly
  // ascending order, so appending keeps it sorted without a map.
  std::vector<std::pair<uint32_t, PageIndexElem>> index_;
  int64_t n_ = 0;
  uint32_t prevPgno_ = 0;
  uint32_t pagesWritten_ = 0;
};

// An encoder on w, in its initial state.
Result<std::unique_ptr<Encoder>> NewEncoder(base::Writer& w);

}  // namespace pgf
