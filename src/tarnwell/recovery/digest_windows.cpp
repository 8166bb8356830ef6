// SHA-256 through Windows' CNG (bcrypt), the system's own implementation.
#include <windows.h>

#include <bcrypt.h>

#include <memory>
#include <vector>

#include "tarnwell/recovery/digest.h"

namespace tarnwell {

namespace {

// One hash in progress; the algorithm provider is opened once per process.
class Sha256 {
 public:
  Sha256() {
    static const BCRYPT_ALG_HANDLE alg = [] {
      BCRYPT_ALG_HANDLE a = nullptr;
      if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) a = nullptr;
      return a;
    }();
    if (alg != nullptr && !BCRYPT_SUCCESS(::BCryptCreateHash(alg, &h_, nullptr, 0, nullptr, 0, 0))) h_ = nullptr;
  }
  ~Sha256() {
    if (h_ != nullptr) ::BCryptDestroyHash(h_);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  bool ok() const { return h_ != nullptr; }
  bool Update(const uint8_t* p, size_t n) {
    while (n > 0) {
      const ULONG part = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
      if (!BCRYPT_SUCCESS(::BCryptHashData(h_, const_cast<PUCHAR>(p), part, 0))) return false;
      p += part;
      n -= part;
    }
    return true;
  }
  bool Final(SHA256Digest& out) { return BCRYPT_SUCCESS(::BCryptFinishHash(h_, out.data(), out.size(), 0)); }

 private:
  BCRYPT_HASH_HANDLE h_ = nullptr;
};

}  // namespace

base::Result<SHA256Digest> SHA256Sum(base::ConstBytes p) {
  Sha256 h;
  SHA256Digest out{};
  if (!h.ok() || !h.Update(p.data(), p.size()) || !h.Final(out)) return base::Error::New("sha256: digest failed");
  return out;
}

base::Result<std::string> SHA256Hex(base::Reader& r) {
  Sha256 h;
  if (!h.ok()) return base::Error::New("sha256: init failed");
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    base::IOResult res = r.Read(base::Bytes(buf));
    if (res.n > 0 && !h.Update(buf.data(), res.n)) return base::Error::New("sha256: update failed");
    if (res.err) {
      if (base::Is(res.err, base::ErrEOF)) break;
      return res.err;
    }
  }
  SHA256Digest out{};
  if (!h.Final(out)) return base::Error::New("sha256: final failed");
  return HexBytes(out.data(), out.size());
}

}  // namespace tarnwell
