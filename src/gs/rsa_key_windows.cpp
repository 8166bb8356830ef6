// CNG: the PEM's DER decoded by crypt32 (PKCS#8 unwrapped to PKCS#1, then
// to the legacy RSA private key blob bcrypt imports), signatures by bcrypt.
#include <windows.h>

#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "base/format.h"
#include "gs/rsa_key.h"

namespace tarnwell::gs {

struct RSAKeyData {
  BCRYPT_KEY_HANDLE key = nullptr;
};

void RSAKeyFree::operator()(RSAKeyData* k) const {
  if (k && k->key) ::BCryptDestroyKey(k->key);
  delete k;
}

namespace {

// One ASN.1 structure as crypt32 decodes it, in the buffer it allocates
// (the structure's pointers point into it), wiped and freed with it.
struct Decoded {
  BYTE* p = nullptr;
  DWORD n = 0;
  Decoded(LPCSTR type, const BYTE* der, DWORD len) {
    if (!::CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, type, der, len, CRYPT_DECODE_ALLOC_FLAG,
                               nullptr, &p, &n)) {
      p = nullptr;
      n = 0;
    }
  }
  ~Decoded() {
    if (p) {
      ::SecureZeroMemory(p, n);
      ::LocalFree(p);
    }
  }
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;
};

// One DER element: its tag and contents; `rest` is what follows it.
struct DER {
  BYTE tag = 0;
  std::span<const BYTE> body, rest;
};

std::optional<DER> readDER(std::span<const BYTE> in) {
  if (in.size() < 2) return std::nullopt;
  DER d;
  d.tag = in[0];
  size_t len = in[1], off = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | in[2 + i];
    off += n;
  }
  if (in.size() - off < len) return std::nullopt;
  d.body = in.subspan(off, len);
  d.rest = in.subspan(off + len);
  return d;
}

struct PKCS8 {
  bool rsa = false;
  std::span<const BYTE> key;
};

// The private key inside a PKCS#8 PrivateKeyInfo: SEQUENCE { INTEGER
// version, SEQUENCE { OBJECT IDENTIFIER algorithm, ... }, OCTET STRING key };
// nothing when `der` is not one (a PKCS#1 key, say).
std::optional<PKCS8> pkcs8Inner(std::span<const BYTE> der) {
  static constexpr BYTE kRSAEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
  auto seq = readDER(der);
  if (!seq || seq->tag != 0x30) return std::nullopt;
  auto version = readDER(seq->body);
  if (!version || version->tag != 0x02) return std::nullopt;
  auto alg = readDER(version->rest);
  if (!alg || alg->tag != 0x30) return std::nullopt;
  auto oid = readDER(alg->body);
  if (!oid || oid->tag != 0x06) return std::nullopt;
  auto key = readDER(alg->rest);
  if (!key || key->tag != 0x04) return std::nullopt;
  return PKCS8{std::equal(oid->body.begin(), oid->body.end(), std::begin(kRSAEncryption), std::end(kRSAEncryption)),
               key->body};
}

// crypt32's private key blob (PUBLICKEYSTRUC, RSAPUBKEY, then the modulus
// and the primes little-endian) as bcrypt's BCRYPT_RSAPRIVATE_BLOB (the
// exponent, modulus and primes big-endian), which every bcrypt imports.
std::vector<BYTE> cngPrivateBlob(const std::vector<BYTE>& legacy) {
  constexpr size_t kHead = sizeof(PUBLICKEYSTRUC) + sizeof(RSAPUBKEY);
  if (legacy.size() < kHead) return {};
  RSAPUBKEY pub;
  std::memcpy(&pub, legacy.data() + sizeof(PUBLICKEYSTRUC), sizeof pub);
  const size_t mod = pub.bitlen / 8, prime = pub.bitlen / 16;
  if (pub.bitlen == 0 || pub.bitlen % 16 != 0 || legacy.size() < kHead + mod + 2 * prime) return {};
  BYTE exp[4];
  size_t expLen = 0;
  for (int i = 3; i >= 0; --i) {
    const BYTE b = static_cast<BYTE>(pub.pubexp >> (8 * i));
    if (b != 0 || expLen > 0) exp[expLen++] = b;
  }
  BCRYPT_RSAKEY_BLOB head{};
  head.Magic = BCRYPT_RSAPRIVATE_MAGIC;
  head.BitLength = pub.bitlen;
  head.cbPublicExp = static_cast<ULONG>(expLen);
  head.cbModulus = static_cast<ULONG>(mod);
  head.cbPrime1 = head.cbPrime2 = static_cast<ULONG>(prime);
  std::vector<BYTE> out(reinterpret_cast<const BYTE*>(&head), reinterpret_cast<const BYTE*>(&head) + sizeof head);
  out.insert(out.end(), exp, exp + expLen);
  const BYTE* p = legacy.data() + kHead;
  for (size_t len : {mod, prime, prime}) {
    out.insert(out.end(), std::make_reverse_iterator(p + len), std::make_reverse_iterator(p));
    p += len;
  }
  return out;
}

}  // namespace

base::Result<RSAKey> LoadRSAKey(const std::string& pem, const std::string& origin) {
  auto notPEM = [&] { return base::Errorf("credentials: %s: private_key is not a PEM private key", origin); };
  DWORD n = 0;
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &n,
                              nullptr, nullptr)) {
    return notPEM();
  }
  std::vector<BYTE> der(n);
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &n,
                              nullptr, nullptr)) {
    return notPEM();
  }
  der.resize(n);
  // PKCS#8 ("BEGIN PRIVATE KEY") wraps the PKCS#1 key with its algorithm.
  std::span<const BYTE> pkcs1(der);
  if (auto inner = pkcs8Inner(der)) {
    if (!inner->rsa) return base::Errorf("credentials: %s: private_key is not an RSA key", origin);
    pkcs1 = inner->key;
  }
  Decoded legacy(PKCS_RSA_PRIVATE_KEY, pkcs1.data(), static_cast<DWORD>(pkcs1.size()));
  ::SecureZeroMemory(der.data(), der.size());
  if (legacy.p == nullptr) return notPEM();
  std::vector<BYTE> blob(legacy.p, legacy.p + legacy.n);
  // The provider is opened once per process and kept.
  static const BCRYPT_ALG_HANDLE rsa = [] {
    BCRYPT_ALG_HANDLE a = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&a, BCRYPT_RSA_ALGORITHM, nullptr, 0))) a = nullptr;
    return a;
  }();
  std::vector<BYTE> cng = cngPrivateBlob(blob);
  ::SecureZeroMemory(blob.data(), blob.size());
  if (rsa == nullptr || cng.empty()) return notPEM();
  RSAKey key(new RSAKeyData);
  const NTSTATUS st = ::BCryptImportKeyPair(rsa, nullptr, BCRYPT_RSAPRIVATE_BLOB, &key->key, cng.data(),
                                            static_cast<ULONG>(cng.size()), 0);
  ::SecureZeroMemory(cng.data(), cng.size());
  if (!BCRYPT_SUCCESS(st)) return notPEM();
  return key;
}

base::Result<std::string> SignRS256(RSAKeyData& key, std::string_view input) {
  const auto fail = [] { return base::Error::New("credentials: cannot sign the token request"); };
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return fail();
  UCHAR digest[32];
  const NTSTATUS hs = ::BCryptHash(alg, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(input.data())),
                                   static_cast<ULONG>(input.size()), digest, sizeof digest);
  ::BCryptCloseAlgorithmProvider(alg, 0);
  if (!BCRYPT_SUCCESS(hs)) return fail();
  BCRYPT_PKCS1_PADDING_INFO pad{BCRYPT_SHA256_ALGORITHM};
  ULONG n = 0;
  if (!BCRYPT_SUCCESS(::BCryptSignHash(key.key, &pad, digest, sizeof digest, nullptr, 0, &n, BCRYPT_PAD_PKCS1))) {
    return fail();
  }
  std::string sig(n, '\0');
  if (!BCRYPT_SUCCESS(::BCryptSignHash(key.key, &pad, digest, sizeof digest, reinterpret_cast<PUCHAR>(sig.data()), n,
                                       &n, BCRYPT_PAD_PKCS1))) {
    return fail();
  }
  sig.resize(n);
  return sig;
}

void Cleanse(std::string& secret) { ::SecureZeroMemory(secret.data(), secret.size()); }

}  // namespace tarnwell::gs
