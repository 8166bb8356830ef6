// The byte layout of a PGF file: header, page header and trailer records with
// their validation rules, the page index and its varints.
#include <algorithm>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "pgf/pgf.h"

namespace pgf {

const Error ErrVarintOverflow = Error::New("varint overflows a 64-bit integer");

namespace {

constexpr char kMagic[4] = {'P', 'G', 'F', '1'};
constexpr int kMaxVarintLen = 10;

bool HasFlagBit(Checksum c) { return (c & ChecksumFlag) != 0; }

// Rules 11-13 of header validation: what the pre-apply checksum must be
// depends on whether the file is a snapshot and whether it carries checksums.
Error ValidatePreApplyChecksum(const Header& h) {
  if (h.IsSnapshot()) {
    if (h.PreApplyChecksum != 0) return Error::New("pre-apply checksum must be zero on snapshots");
    return Error();
  }
  if (h.NoChecksum()) {
    if (h.PreApplyChecksum != 0) return Error::New("pre-apply checksum not allowed");
    return Error();
  }
  if (h.PreApplyChecksum == 0) return Error::New("pre-apply checksum required on non-snapshot files");
  if (!HasFlagBit(h.PreApplyChecksum)) return Error::New("invalid pre-apply checksum format");
  return Error();
}

Error ValidateWAL(const Header& h) {
  if (h.WALOffset < 0) return base::Errorf("wal offset cannot be negative: %d", h.WALOffset);
  if (h.WALSize < 0) return base::Errorf("wal size cannot be negative: %d", h.WALSize);
  if ((h.WALSalt1 != 0 || h.WALSalt2 != 0) && h.WALOffset == 0) {
    return Error::New("wal offset required if salt exists");
  }
  if (h.WALOffset == 0 && h.WALSize != 0) return Error::New("wal offset required if wal size exists");
  return Error();
}

// Yields the bytes PeekHeader consumed, then the rest of the source stream.
class PeekedReader final : public base::Reader {
 public:
  PeekedReader(std::vector<uint8_t> head, base::Reader& rest) : head_(std::move(head)), rest_(rest) {}

  base::IOResult Read(base::Bytes p) override {
    if (pos_ < head_.size()) {
      size_t n = std::min(p.size(), head_.size() - pos_);
      std::memcpy(p.data(), head_.data() + pos_, n);
      pos_ += n;
      return {n, Error()};
    }
    return rest_.Read(p);
  }

 private:
  std::vector<uint8_t> head_;
  size_t pos_ = 0;
  base::Reader& rest_;
};

}  // namespace

bool IsValidPageSize(uint32_t sz) { return sz >= 512 && sz <= MaxPageSize && (sz & (sz - 1)) == 0; }

bool IsValidHeaderFlags(uint32_t flags) { return (flags & ~HeaderFlagMask) == 0; }

// --- Header -------------------------------------------------------------------

Error Header::Validate() const {
  if (Version != pgf::Version) return Error::New("invalid version");
  if (!IsValidHeaderFlags(Flags)) return base::Errorf("invalid flags: 0x%08x", Flags);
  if (!IsValidPageSize(PageSize)) return base::Errorf("invalid page size: %d", PageSize);
  if (MinTXID == 0) return Error::New("minimum transaction id required");
  if (MaxTXID == 0) return Error::New("maximum transaction id required");
  if (MaxTXID < MinTXID) return base::Errorf("transaction ids out of order: (%d,%d)", MinTXID, MaxTXID);
  if (Error err = ValidateWAL(*this)) return err;
  return ValidatePreApplyChecksum(*this);
}

void Header::MarshalTo(uint8_t out[HeaderSize]) const {
  std::memset(out, 0, HeaderSize);
  std::memcpy(out, kMagic, sizeof kMagic);
  PutU32(out + 4, Flags);
  PutU32(out + 8, PageSize);
  PutU32(out + 12, Commit);
  PutU64(out + 16, MinTXID);
  PutU64(out + 24, MaxTXID);
  PutU64(out + 32, static_cast<uint64_t>(Timestamp));
  PutU64(out + 40, PreApplyChecksum);
  PutU64(out + 48, static_cast<uint64_t>(WALOffset));
  PutU64(out + 56, static_cast<uint64_t>(WALSize));
  PutU32(out + 64, WALSalt1);
  PutU32(out + 68, WALSalt2);
  PutU64(out + 72, NodeID);
}

std::vector<uint8_t> Header::MarshalBinary() const {
  std::vector<uint8_t> b(HeaderSize);
  MarshalTo(b.data());
  return b;
}

Error Header::UnmarshalBinary(base::ConstBytes b) {
  if (b.size() < static_cast<size_t>(HeaderSize)) return base::ErrShortBuffer;
  const uint8_t* p = b.data();
  Flags = GetU32(p + 4);
  PageSize = GetU32(p + 8);
  Commit = GetU32(p + 12);
  MinTXID = GetU64(p + 16);
  MaxTXID = GetU64(p + 24);
  Timestamp = static_cast<int64_t>(GetU64(p + 32));
  PreApplyChecksum = GetU64(p + 40);
  WALOffset = static_cast<int64_t>(GetU64(p + 48));
  WALSize = static_cast<int64_t>(GetU64(p + 56));
  WALSalt1 = GetU32(p + 64);
  WALSalt2 = GetU32(p + 68);
  NodeID = GetU64(p + 72);
  if (std::memcmp(p, kMagic, sizeof kMagic) != 0) return ErrInvalidFile;
  Version = pgf::Version;
  return Error();
}

// --- PageHeader -----------------------------------------------------------------

Error PageHeader::Validate() const {
  if (Pgno == 0) return Error::New("page number required");
  if (Flags != 0) return Error::New("no flags allowed, reserved for future use");
  return Error();
}

void PageHeader::MarshalTo(uint8_t out[PageHeaderSize]) const {
  PutU32(out, Pgno);
  PutU16(out + 4, Flags);
}

std::vector<uint8_t> PageHeader::MarshalBinary() const {
  std::vector<uint8_t> b(PageHeaderSize);
  MarshalTo(b.data());
  return b;
}

Error PageHeader::UnmarshalBinary(base::ConstBytes b) {
  if (b.size() < static_cast<size_t>(PageHeaderSize)) return base::ErrShortBuffer;
  Pgno = GetU32(b.data());
  Flags = GetU16(b.data() + 4);
  return Error();
}

// --- Trailer ----------------------------------------------------------------------

Error Trailer::Validate(const Header& h) const {
  if (!h.NoChecksum()) {
    if (PostApplyChecksum == 0) return Error::New("post-apply checksum required");
    if (!HasFlagBit(PostApplyChecksum)) return Error::New("invalid post-apply checksum format");
  } else if (PostApplyChecksum != 0) {
    return Error::New("post-apply checksum not allowed");
  }
  if (FileChecksum == 0) return Error::New("file checksum required");
  if (!HasFlagBit(FileChecksum)) return Error::New("invalid file checksum format");
  return Error();
}

void Trailer::MarshalTo(uint8_t out[TrailerSize]) const {
  PutU64(out, PostApplyChecksum);
  PutU64(out + TrailerChecksumOffset, FileChecksum);
}

std::vector<uint8_t> Trailer::MarshalBinary() const {
  std::vector<uint8_t> b(TrailerSize);
  MarshalTo(b.data());
  return b;
}

Error Trailer::UnmarshalBinary(base::ConstBytes b) {
  if (b.size() < static_cast<size_t>(TrailerSize)) return base::ErrShortBuffer;
  PostApplyChecksum = GetU64(b.data());
  FileChecksum = GetU64(b.data() + TrailerChecksumOffset);
  return Error();
}

// --- reading ------------------------------------------------------------------------

PeekResult PeekHeader(base::Reader& r) {
  std::vector<uint8_t> head(HeaderSize);
  base::IOResult res = base::ReadFull(r, head);
  head.resize(res.n);
  PeekResult out;
  if (res.n < static_cast<size_t>(HeaderSize)) {
    out.err = res.err;
  } else {
    out.err = out.header.UnmarshalBinary(head);
  }
  out.reader = std::make_unique<PeekedReader>(std::move(head), r);
  return out;
}

namespace {

// A varint from readByte (as ReadFull of one byte); ReadUvarint's answers.
template <typename ReadByte>
Result<uint64_t> readUvarint(const ReadByte& readByte) {
  uint64_t x = 0;
  int shift = 0;
  for (int i = 0; i < kMaxVarintLen; ++i) {
    uint8_t b = 0;
    if (Error err = readByte(b)) {
      if (i > 0 && base::Is(err, base::ErrEOF)) return base::ErrUnexpectedEOF;
      return err;
    }
    if (b < 0x80) {
      if (i == kMaxVarintLen - 1 && b > 1) return ErrVarintOverflow;
      return x | (uint64_t{b} << shift);
    }
    x |= uint64_t{b & 0x7fu} << shift;
    shift += 7;
  }
  return ErrVarintOverflow;
}

template <typename ReadByte>
Error readPageIndex(base::Reader& r, const ReadByte& readByte, int level, TXID minTXID, TXID maxTXID,
                    const PageIndexVisitor& visit) {
  for (;;) {
    Result<uint64_t> pgno = readUvarint(readByte);
    if (!pgno) return base::Errorf("read page index pgno: %w", pgno.error());
    if (*pgno == 0) break;
    // Page numbers are 32 bits wide; a wider one would alias a real page.
    if (*pgno > std::numeric_limits<uint32_t>::max()) {
      return base::Errorf("read page index pgno: page number out of range: %d", *pgno);
    }
    Result<uint64_t> offset = readUvarint(readByte);
    if (!offset) return base::Errorf("read page index offset: %w", offset.error());
    Result<uint64_t> size = readUvarint(readByte);
    if (!size) return base::Errorf("read page index size: %w", size.error());
    visit(static_cast<uint32_t>(*pgno),
          PageIndexElem{level, minTXID, maxTXID, static_cast<int64_t>(*offset), static_cast<int64_t>(*size)});
  }
  uint8_t sizeBytes[8];
  base::IOResult res = base::ReadFull(r, sizeBytes);
  if (res.err) return base::Errorf("read page index size: %w", res.err);
  return Error();
}

// One byte through Read.
Error readByteOf(base::Reader& r, uint8_t& b) { return base::ReadFull(r, base::Bytes(&b, 1)).err; }

}  // namespace

Error ReadPageIndex(base::Reader& r, int level, TXID minTXID, TXID maxTXID, const PageIndexVisitor& visit) {
  return readPageIndex(
      r, [&r](uint8_t& b) { return readByteOf(r, b); }, level, minTXID, maxTXID, visit);
}

Error ReadPageIndex(ByteStream& r, int level, TXID minTXID, TXID maxTXID, const PageIndexVisitor& visit) {
  return readPageIndex(
      r, [&r](uint8_t& b) { return r.ReadByte(b); }, level, minTXID, maxTXID, visit);
}

Result<PageIndex> DecodePageIndex(base::Reader& r, int level, TXID minTXID, TXID maxTXID, size_t maxPages) {
  PageIndex index;
  Error tooMany;
  Error err = ReadPageIndex(r, level, minTXID, maxTXID, [&](uint32_t pgno, const PageIndexElem& e) {
    if (tooMany) return;
    if (index.size() == maxPages && !index.contains(pgno)) {
      tooMany = base::Errorf("page index names more pages than the file holds (%d)", maxPages);
      return;
    }
    index[pgno] = e;
  });
  if (err) return err;
  if (tooMany) return tooMany;
  return index;
}

// --- varints --------------------------------------------------------------------------

size_t PutUvarint(uint8_t* out, uint64_t v) {
  size_t i = 0;
  for (; v >= 0x80; v >>= 7) out[i++] = static_cast<uint8_t>(v | 0x80);
  out[i++] = static_cast<uint8_t>(v);
  return i;
}

void AppendUvarint(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t buf[kMaxVarintLen];
  size_t n = PutUvarint(buf, v);
  out.insert(out.end(), buf, buf + n);
}

Result<uint64_t> ReadUvarint(base::Reader& r) {
  return readUvarint([&r](uint8_t& b) { return readByteOf(r, b); });
}

}  // namespace pgf
