// SHA-256 of streams, as lower-case hex.
#pragma once

#include <string>

#include "base/error.h"
#include "base/io.h"

namespace tarnwell {

// Hashes r from its current position to its end.
base::Result<std::string> SHA256Hex(base::Reader& r);
// Hex form of a digest's bytes.
std::string HexBytes(const uint8_t* p, size_t n);

}  // namespace tarnwell
