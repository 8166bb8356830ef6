// SHA-256 of streams, as lower-case hex.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace tarnwell {

// Hashes r from its current position to its end.
base::Result<std::string> SHA256Hex(base::Reader& r);
// SHA-256 of one buffer, as raw bytes (a page's digest, kept by the page).
using SHA256Digest = std::array<uint8_t, 32>;
base::Result<SHA256Digest> SHA256Sum(base::ConstBytes p);
// Hex form of a digest's bytes.
std::string HexBytes(const uint8_t* p, size_t n);

}  // namespace tarnwell
