// Identities of the PGF format: TXIDs and checksums in their text and JSON
// forms, positions, file descriptions and their iterators, file names.
#include "pgf/pgf.h"

#include <algorithm>

#include "base/format.h"
#include "base/utf8.h"

namespace pgf {

const Error ErrInvalidFile = Error::New("invalid PGF file");
const Error ErrChecksumMismatch = Error::New("file checksum mismatch");
const Error ErrDecoderClosed = Error::New("pgf decoder closed");
const Error ErrEncoderClosed = Error::New("pgf encoder closed");

namespace {

constexpr size_t kHex16Len = 16;

int HexValue(char c, bool allowUpper) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (allowUpper && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses exactly 16 hex digits; false when any character is not one.
bool ParseHex16(std::string_view s, bool allowUpper, uint64_t& out) {
  if (s.size() != kHex16Len) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d = HexValue(c, allowUpper);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

// The messages that differ between the two 16-digit identities.
struct IdentityTexts {
  const char* badLength;
  const char* badFormat;
  const char* notString;
  const char* badString;
};

constexpr IdentityTexts kTXIDTexts{
    "invalid formatted transaction id length: %q",
    "invalid transaction id format: %q",
    "cannot unmarshal TXID from JSON value",
    "cannot parse TXID from JSON string: %q",
};
constexpr IdentityTexts kChecksumTexts{
    "invalid formatted checksum length: %q",
    "invalid checksum format: %q",
    "cannot unmarshal checksum from JSON value",
    "cannot parse checksum from JSON string: %q",
};

Result<uint64_t> ParseIdentity(std::string_view s, const IdentityTexts& texts) {
  if (s.size() != kHex16Len) return base::Errorf(texts.badLength, s);
  uint64_t v = 0;
  if (!ParseHex16(s, /*allowUpper=*/true, v)) return base::Errorf(texts.badFormat, s);
  return v;
}

std::string_view TrimJSONSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool ReadHex4(std::string_view s, size_t i, uint32_t& out) {
  if (i + 4 > s.size()) return false;
  uint32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int d = HexValue(s[k], /*allowUpper=*/true);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

// Decodes the \u escape at s[i] (just past the backslash and 'u'), joining a
// surrogate pair when one follows; lone surrogates become U+FFFD as JSON
// decoders conventionally do. Advances i past what it consumed.
bool DecodeUnicodeEscape(std::string_view s, size_t& i, std::string& out) {
  uint32_t cp = 0;
  if (!ReadHex4(s, i, cp)) return false;
  i += 4;
  if (cp >= 0xD800 && cp < 0xDC00) {
    uint32_t lo = 0;
    if (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u' && ReadHex4(s, i + 2, lo) && lo >= 0xDC00 && lo < 0xE000) {
      i += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    } else {
      cp = 0xFFFD;
    }
  } else if (cp >= 0xDC00 && cp < 0xE000) {
    cp = 0xFFFD;
  }
  base::AppendUTF8(out, cp);
  return true;
}

bool DecodeEscape(std::string_view s, size_t& i, std::string& out) {
  if (i >= s.size()) return false;
  char c = s[i++];
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': return DecodeUnicodeEscape(s, i, out);
    default: return false;
  }
}

// Decodes a complete JSON string literal (quotes included). Invalid UTF-8
// becomes U+FFFD. False when s is not exactly one well-formed string.
bool DecodeJSONString(std::string_view s, std::string& out) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  size_t i = 1;
  const size_t end = s.size() - 1;
  while (i < end) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c < 0x20) return false;
    if (c == '\\') {
      ++i;
      if (!DecodeEscape(s.substr(0, end), i, out)) return false;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t n = base::ValidUTF8SequenceLength(s.substr(i, end - i));
    if (n == 0) {
      base::AppendUTF8(out, 0xFFFD);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return true;
}

Error UnmarshalIdentityJSON(std::string_view json, uint64_t& out, const IdentityTexts& texts) {
  json = TrimJSONSpace(json);
  if (json == "null") {
    out = 0;
    return Error();
  }
  std::string s;
  if (!DecodeJSONString(json, s)) return Error::New(texts.notString);
  Result<uint64_t> v = ParseIdentity(s, texts);
  if (!v) return base::Errorf(texts.badString, s);
  out = *v;
  return Error();
}

std::string QuotedHex16(uint64_t v) { return "\"" + base::Hex16(v) + "\""; }

}  // namespace

// --- identities -------------------------------------------------------------

std::string TXIDString(TXID t) { return base::Hex16(t); }
std::string ChecksumString(Checksum c) { return base::Hex16(c); }

Result<TXID> ParseTXID(std::string_view s) { return ParseIdentity(s, kTXIDTexts); }
Result<Checksum> ParseChecksum(std::string_view s) { return ParseIdentity(s, kChecksumTexts); }

std::string MarshalTXIDJSON(TXID t) { return QuotedHex16(t); }
std::string MarshalChecksumJSON(Checksum c) { return QuotedHex16(c); }

Error UnmarshalTXIDJSON(std::string_view json, TXID& out) { return UnmarshalIdentityJSON(json, out, kTXIDTexts); }
Error UnmarshalChecksumJSON(std::string_view json, Checksum& out) {
  return UnmarshalIdentityJSON(json, out, kChecksumTexts);
}

std::string Pos::String() const { return base::Format("%s/%s", TXID, PostApplyChecksum); }

// --- file descriptions --------------------------------------------------------

bool IsContiguous(TXID prevMaxTXID, TXID minTXID, TXID maxTXID) {
  return minTXID <= prevMaxTXID + 1 && maxTXID > prevMaxTXID;
}

FileInfoSliceIterator::FileInfoSliceIterator(FileInfoSlice& a) : a_(a) {
  std::sort(a_.begin(), a_.end(), [](const FileInfoPtr& x, const FileInfoPtr& y) {
    if (x->Level != y->Level) return x->Level < y->Level;
    if (x->MinTXID != y->MinTXID) return x->MinTXID < y->MinTXID;
    return x->MaxTXID < y->MaxTXID;
  });
}

FileInfoPtr FileInfoSliceIterator::Item() { return pos_ < a_.size() ? a_[pos_] : nullptr; }

bool FileInfoSliceIterator::Next() {
  if (!init_) {
    init_ = true;
    return pos_ < a_.size();
  }
  if (pos_ < a_.size()) ++pos_;
  return pos_ < a_.size();
}

std::unique_ptr<FileInfoSliceIterator> NewFileInfoSliceIterator(FileInfoSlice& a) {
  return std::make_unique<FileInfoSliceIterator>(a);
}

Result<FileInfoSlice> SliceFileIterator(FileIterator& itr) {
  FileInfoSlice out;
  while (itr.Next()) out.push_back(itr.Item());
  Error err = itr.Err();
  Error closeErr = itr.Close();
  if (err) return err;
  if (closeErr) return closeErr;
  return out;
}

// --- file names ---------------------------------------------------------------

std::string FormatFilename(TXID minTXID, TXID maxTXID) { return base::Format("%s-%s.pgf", minTXID, maxTXID); }

// Matches exactly "<16 lower-case hex>-<16 lower-case hex>.pgf".
Result<TXIDRange> ParseFilename(std::string_view name) {
  constexpr std::string_view kExt = ".pgf";
  constexpr size_t kLen = kHex16Len + 1 + kHex16Len + kExt.size();
  TXIDRange r;
  bool ok = name.size() == kLen && name[kHex16Len] == '-' && name.substr(2 * kHex16Len + 1) == kExt &&
            ParseHex16(name.substr(0, kHex16Len), /*allowUpper=*/false, r.MinTXID) &&
            ParseHex16(name.substr(kHex16Len + 1, kHex16Len), /*allowUpper=*/false, r.MaxTXID);
  if (!ok) return base::Errorf("invalid pgf filename: %s", name);
  return r;
}

uint64_t MergedNodeID(const std::vector<uint64_t>& nodeIDs) {
  if (nodeIDs.empty()) return 0;
  const uint64_t last = nodeIDs.back() & ~NodeIDStartBit;
  if (last == 0) return 0;
  bool starts = false;
  for (uint64_t n : nodeIDs) starts = starts || n == (last | NodeIDStartBit);
  return last | (starts ? NodeIDStartBit : 0);
}

}  // namespace pgf
