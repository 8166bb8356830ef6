// CNG: the PEM's DER decoded by crypt32 (PKCS#8 unwrapped to PKCS#1, then
// to the legacy RSA private key blob bcrypt imports), signatures by bcrypt.
#include <windows.h>

#include <bcrypt.h>
#include <wincrypt.h>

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

// Decodes one ASN.1 structure into a buffer crypt32 allocates.
std::vector<BYTE> decode(LPCSTR type, const BYTE* der, DWORD n) {
  BYTE* out = nullptr;
  DWORD size = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, type, der, n, CRYPT_DECODE_ALLOC_FLAG, nullptr,
                             &out, &size)) {
    return {};
  }
  std::vector<BYTE> v(out, out + size);
  ::SecureZeroMemory(out, size);
  ::LocalFree(out);
  return v;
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
  std::vector<BYTE> pkcs1 = der;
  if (std::vector<BYTE> info = decode(PKCS_PRIVATE_KEY_INFO, der.data(), n); !info.empty()) {
    const auto* pki = reinterpret_cast<const CRYPT_PRIVATE_KEY_INFO*>(info.data());
    if (std::string_view(pki->Algorithm.pszObjId) != szOID_RSA_RSA) {
      return base::Errorf("credentials: %s: private_key is not an RSA key", origin);
    }
    pkcs1.assign(pki->PrivateKey.pbData, pki->PrivateKey.pbData + pki->PrivateKey.cbData);
    ::SecureZeroMemory(info.data(), info.size());
  }
  std::vector<BYTE> blob = decode(PKCS_RSA_PRIVATE_KEY, pkcs1.data(), static_cast<DWORD>(pkcs1.size()));
  ::SecureZeroMemory(der.data(), der.size());
  ::SecureZeroMemory(pkcs1.data(), pkcs1.size());
  if (blob.empty()) return notPEM();
  RSAKey key(new RSAKeyData);
  const NTSTATUS st = ::BCryptImportKeyPair(nullptr, nullptr, LEGACY_RSAPRIVATE_BLOB, &key->key, blob.data(),
                                            static_cast<ULONG>(blob.size()), 0);
  ::SecureZeroMemory(blob.data(), blob.size());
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
