// The PGF file format: identities, constants, the records that mirror the
// byte layout, file names and the file iterator interface.
//
// A PGF file holds the final images of the pages one transaction (or a run of
// consecutive transactions) wrote: a 100-byte header, one LZ4-framed page per
// page number in ascending order, an end-of-pages marker, a page index and a
// 16-byte trailer. All integers are big-endian.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace pgf {

using base::Error;
using base::Result;

// Transaction ID: transactions count from 1; 0 means none. Text form: 16
// lower-case hex digits.
using TXID = uint64_t;
// Database or file checksum; every real checksum has ChecksumFlag set; 0 = none.
using Checksum = uint64_t;

inline constexpr int Version = 3;
inline constexpr int HeaderSize = 100;
inline constexpr int PageHeaderSize = 6;
inline constexpr int TrailerSize = 16;
inline constexpr int ChecksumSize = 8;
inline constexpr int TrailerChecksumOffset = 8;
inline constexpr Checksum ChecksumFlag = 0x8000000000000000ull;
inline constexpr uint32_t HeaderFlagMask = 2;
inline constexpr uint32_t HeaderFlagNoChecksum = 2;
inline constexpr uint32_t MaxPageSize = 65536;
inline constexpr uint64_t PENDING_BYTE = 0x40000000;

// Named errors, compared by identity.
extern const Error ErrInvalidFile;       // "invalid PGF file"
extern const Error ErrChecksumMismatch;  // "file checksum mismatch"
extern const Error ErrDecoderClosed;     // "pgf decoder closed"
extern const Error ErrEncoderClosed;     // "pgf encoder closed"
extern const Error ErrVarintOverflow;    // "varint overflows a 64-bit integer"

// --- identities -------------------------------------------------------------

std::string TXIDString(TXID t);
std::string ChecksumString(Checksum c);
Result<TXID> ParseTXID(std::string_view s);
Result<Checksum> ParseChecksum(std::string_view s);
// The JSON forms: library API, no command calls them.
std::string MarshalTXIDJSON(TXID t);                        // "\"0000000000000001\""
Error UnmarshalTXIDJSON(std::string_view json, TXID& out);  // out unchanged on failure
std::string MarshalChecksumJSON(Checksum c);
Error UnmarshalChecksumJSON(std::string_view json, Checksum& out);

// A replication position: the identity of a database state.
struct Pos {
  pgf::TXID TXID = 0;
  Checksum PostApplyChecksum = 0;

  std::string String() const;  // "%s/%s"
  bool IsZero() const { return TXID == 0 && PostApplyChecksum == 0; }
  bool operator==(const Pos&) const = default;
};

// One PGF file in a replica.
struct FileInfo {
  int Level = 0;
  TXID MinTXID = 0;
  TXID MaxTXID = 0;
  Checksum PreApplyChecksum = 0;
  Checksum PostApplyChecksum = 0;
  int64_t Size = 0;
  std::chrono::system_clock::time_point CreatedAt{};  // zero when unknown

  Pos PreApplyPos() const { return {MinTXID - 1, PreApplyChecksum}; }
};

using FileInfoPtr = std::shared_ptr<const FileInfo>;
using FileInfoSlice = std::vector<FileInfoPtr>;

// True when a file covering minTXID..maxTXID can follow one ending at prevMaxTXID.
bool IsContiguous(TXID prevMaxTXID, TXID minTXID, TXID maxTXID);

// Hands out the files of one level. Protocol: Next; while true use Item; then
// check Err; always Close.
class FileIterator {
 public:
  virtual ~FileIterator() = default;
  virtual Error Close() = 0;
  virtual Error Err() = 0;
  virtual FileInfoPtr Item() = 0;
  virtual bool Next() = 0;
};

// A FileIterator over an in-memory list, sorted in place by level, MinTXID, MaxTXID.
class FileInfoSliceIterator final : public FileIterator {
 public:
  explicit FileInfoSliceIterator(FileInfoSlice& a);
  Error Close() override { return Error(); }
  Error Err() override { return Error(); }
  FileInfoPtr Item() override;
  bool Next() override;

 private:
  bool init_ = false;
  FileInfoSlice& a_;  // the caller's list, sorted in place
  size_t pos_ = 0;    // first element not yet passed over
};
std::unique_ptr<FileInfoSliceIterator> NewFileInfoSliceIterator(FileInfoSlice& a);  // Library API: no command calls it.

// Drains an iterator into a list (closing it).
Result<FileInfoSlice> SliceFileIterator(FileIterator& itr);

// "%s-%s.pgf" of the two TXIDs.
std::string FormatFilename(TXID minTXID, TXID maxTXID);
struct TXIDRange {
  TXID MinTXID = 0;
  TXID MaxTXID = 0;
};
Result<TXIDRange> ParseFilename(std::string_view name);

// --- checksums --------------------------------------------------------------

// Streaming CRC-64.
class Hasher {
 public:
  void Reset();
  void Write(const uint8_t* p, size_t n);
  void Write(base::ConstBytes b) { Write(b.data(), b.size()); }
  // Appends n bytes whose own CRC register, started from 0, is `body`
  // (crc64::Update(0, bytes, n)), without seeing the bytes: a page whose CRC
  // was taken once elsewhere joins this sum for free. Pages are the only
  // lengths with a shared shift; any other n must not reach here.
  void WriteCRCOf(size_t n, uint64_t body);
  uint64_t Sum64() const;

 private:
  uint64_t state_ = ~uint64_t{0};
};
Hasher NewHasher();

Checksum ChecksumPage(uint32_t pgno, base::ConstBytes data);
Checksum ChecksumPageWithHasher(Hasher& h, uint32_t pgno, base::ConstBytes data);

// --- layout -----------------------------------------------------------------

// The page that holds byte offset PENDING_BYTE; never stored, never checksummed.
constexpr uint32_t LockPgno(uint32_t pageSize) { return static_cast<uint32_t>(PENDING_BYTE / pageSize + 1); }
bool IsValidPageSize(uint32_t sz);
bool IsValidHeaderFlags(uint32_t flags);

struct Header {
  int Version = 0;
  uint32_t Flags = 0;
  uint32_t PageSize = 0;
  uint32_t Commit = 0;
  TXID MinTXID = 0;
  TXID MaxTXID = 0;
  int64_t Timestamp = 0;  // milliseconds since the epoch
  Checksum PreApplyChecksum = 0;
  int64_t WALOffset = 0;
  int64_t WALSize = 0;
  uint32_t WALSalt1 = 0;
  uint32_t WALSalt2 = 0;
  uint64_t NodeID = 0;

  bool IsSnapshot() const { return MinTXID == 1; }
  uint32_t LockPgno() const { return pgf::LockPgno(PageSize); }
  bool NoChecksum() const { return (Flags & HeaderFlagNoChecksum) != 0; }
  Pos PreApplyPos() const { return {MinTXID - 1, PreApplyChecksum}; }
  Error Validate() const;
  std::vector<uint8_t> MarshalBinary() const;
  void MarshalTo(uint8_t out[HeaderSize]) const;
  Error UnmarshalBinary(base::ConstBytes b);
  bool operator==(const Header&) const = default;
};

struct PageHeader {
  uint32_t Pgno = 0;
  uint16_t Flags = 0;

  bool IsZero() const { return Pgno == 0 && Flags == 0; }
  Error Validate() const;
  void MarshalTo(uint8_t out[PageHeaderSize]) const;
  std::vector<uint8_t> MarshalBinary() const;
  Error UnmarshalBinary(base::ConstBytes b);
};

struct PageIndexElem {
  int Level = 0;
  TXID MinTXID = 0;
  TXID MaxTXID = 0;
  int64_t Offset = 0;
  int64_t Size = 0;
  bool operator==(const PageIndexElem&) const = default;
};
using PageIndex = std::map<uint32_t, PageIndexElem>;

struct Trailer {
  Checksum PostApplyChecksum = 0;
  Checksum FileChecksum = 0;

  Error Validate(const Header& h) const;
  void MarshalTo(uint8_t out[TrailerSize]) const;
  std::vector<uint8_t> MarshalBinary() const;
  Error UnmarshalBinary(base::ConstBytes b);
};

// Reads up to the first HeaderSize bytes of r. The returned reader yields
// those bytes followed by the rest of r (it refers to r; keep r alive).
struct PeekResult {
  std::unique_ptr<base::Reader> reader;
  Header header;
  Error err;
};
PeekResult PeekHeader(base::Reader& r);

// NodeID as the replication engine writes it: the low 63 bits name the
// history the file belongs to (0: none), the top bit marks the file that
// starts it (a snapshot holding every page). The format does not check it.
inline constexpr uint64_t NodeIDStartBit = uint64_t{1} << 63;
// The NodeID of a file merged from consecutive files (oldest first): the
// newest input's history, started by the merged file when that history
// starts within the inputs; 0 when the newest input names none.
uint64_t MergedNodeID(const std::vector<uint64_t>& nodeIDs);

// Reads a page index (entries, terminator, 8-byte size) from r positioned at
// its first byte. Entries get the given level and TXID range. A file indexes
// at most the pages it holds, so `maxPages` (the pages the caller read) bounds
// the map: an index naming more distinct pages fails as soon as it does,
// whatever the rest of it holds, instead of growing the map with the stream.
Result<PageIndex> DecodePageIndex(base::Reader& r, int level, TXID minTXID, TXID maxTXID, size_t maxPages);
// The same reading, handing each entry to `visit` as it is read instead of
// building the map (a later entry for a page replaces an earlier one, as in
// the map), so a caller that only checks entries needs no memory per page.
using PageIndexVisitor = std::function<void(uint32_t pgno, const PageIndexElem& e)>;
Error ReadPageIndex(base::Reader& r, int level, TXID minTXID, TXID maxTXID, const PageIndexVisitor& visit);

// A stream that hands out its next byte without a call through Read: an
// index is read a byte at a time, and a large one holds millions.
class ByteStream : public base::Reader {
 public:
  // The next byte, or what ReadFull of one byte would report.
  virtual Error ReadByte(uint8_t& b) = 0;
};
// The same reading and errors as ReadPageIndex(base::Reader&, ...).
Error ReadPageIndex(ByteStream& r, int level, TXID minTXID, TXID maxTXID, const PageIndexVisitor& visit);

// Unsigned LEB128 varints.
void AppendUvarint(std::vector<uint8_t>& out, uint64_t v);
size_t PutUvarint(uint8_t* out, uint64_t v);  // out needs 10 bytes
// Reads one varint byte by byte; ErrEOF when the stream ends before the first
// byte, ErrUnexpectedEOF inside one, ErrVarintOverflow past 10 bytes/64 bits.
Result<uint64_t> ReadUvarint(base::Reader& r);

// Big-endian helpers.
inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t GetU64(const uint8_t* p) { return (uint64_t{GetU32(p)} << 32) | GetU32(p + 4); }

// Database checksum: ChecksumFlag, then for every page but the lock page
// sum = (sum ^ ChecksumPage(p, page)) | ChecksumFlag. Order-independent.
// `db` holds `commit` pages of `pageSize` bytes; bytes past its end count as
// zeros (a database file shorter than its page count reads that way).
Checksum DatabaseChecksum(base::ConstBytes db, uint32_t pageSize, uint32_t commit);

}  // namespace pgf
