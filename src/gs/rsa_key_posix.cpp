#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/format.h"
#include "gs/rsa_key.h"

namespace tarnwell::gs {

struct RSAKeyData {
  EVP_PKEY* key = nullptr;
};

void RSAKeyFree::operator()(RSAKeyData* k) const {
  if (k) EVP_PKEY_free(k->key);
  delete k;
}

namespace {

// Never prompts for a pass phrase: an encrypted key simply fails to load.
int noPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

base::Result<RSAKey> LoadRSAKey(const std::string& pem, const std::string& origin) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  RSAKey key(new RSAKeyData{bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &noPassphrase, nullptr) : nullptr});
  ERR_clear_error();
  if (!key->key) return base::Errorf("credentials: %s: private_key is not a PEM private key", origin);
  if (EVP_PKEY_get_base_id(key->key) != EVP_PKEY_RSA) {
    return base::Errorf("credentials: %s: private_key is not an RSA key", origin);
  }
  return key;
}

base::Result<std::string> SignRS256(RSAKeyData& key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &n, in, input.size()) != 1) {
    ERR_clear_error();
    return base::Error::New("credentials: cannot sign the token request");
  }
  std::string sig(n, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, in, input.size()) != 1) {
    ERR_clear_error();
    return base::Error::New("credentials: cannot sign the token request");
  }
  sig.resize(n);
  return sig;
}

void Cleanse(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace tarnwell::gs
