// SHA-256 through OpenSSL (EVP), which uses the CPU's SHA instructions.
#include "tarnwell/recovery/digest.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace tarnwell {

base::Result<SHA256Digest> SHA256Sum(base::ConstBytes p) {
  SHA256Digest out{};
  unsigned int n = 0;
  if (EVP_Digest(p.data(), p.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 || n != out.size()) {
    return base::Error::New("sha256: digest failed");
  }
  return out;
}

base::Result<std::string> SHA256Hex(base::Reader& r) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return base::Error::New("sha256: init failed");
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    base::IOResult res = r.Read(base::Bytes(buf));
    if (res.n > 0 && EVP_DigestUpdate(md.get(), buf.data(), res.n) != 1) {
      return base::Error::New("sha256: update failed");
    }
    if (res.err) {
      if (base::Is(res.err, base::ErrEOF)) break;
      return res.err;
    }
  }
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(md.get(), out, &n) != 1) return base::Error::New("sha256: final failed");
  return HexBytes(out, n);
}

}  // namespace tarnwell
