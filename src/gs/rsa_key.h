// The RSA private key of a service account and the RS256 signature of its
// token requests: OpenSSL on POSIX systems (rsa_key_posix.cpp), CNG on
// Windows (rsa_key_windows.cpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwell::gs {

struct RSAKeyData;
struct RSAKeyFree {
  void operator()(RSAKeyData* k) const;
};
using RSAKey = std::unique_ptr<RSAKeyData, RSAKeyFree>;

// Loads a PEM private key (PKCS#8 or PKCS#1), which must be RSA and not
// encrypted; `origin` names the credentials in the errors.
base::Result<RSAKey> LoadRSAKey(const std::string& pem, const std::string& origin);
// The RSASSA-PKCS1-v1_5 signature with SHA-256 of `input`.
base::Result<std::string> SignRS256(RSAKeyData& key, std::string_view input);
// Overwrites a secret's bytes in memory before it is freed.
void Cleanse(std::string& secret);

}  // namespace tarnwell::gs
