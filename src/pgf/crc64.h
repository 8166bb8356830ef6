// CRC-64 behind every PGF checksum: polynomial x^64 + x^4 + x^3 + x + 1
// (ISO 3309), bits processed least significant first, initial value and final
// XOR all ones. "123456789" sums to 0xB90956C775A41001.
//
// Streaming: state = kInit; state = Update(state, p, n) for each piece;
// sum = Finish(state). Splitting the input differently never changes the sum.
// The state is the raw register, so it can be stored and resumed freely.
//
// Update picks the fastest path this CPU supports once per process. The
// individual paths are exposed so tests and timing programs can compare them;
// every path returns exactly the same state for the same input. Thread-safe:
// there is no shared mutable state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pgf::crc64 {

inline constexpr uint64_t kInit = ~uint64_t{0};

constexpr uint64_t Finish(uint64_t state) { return state ^ ~uint64_t{0}; }

// Fastest available path.
uint64_t Update(uint64_t state, const uint8_t* p, size_t n);

// Finish(Update(kInit, p, n)).
uint64_t Checksum(const uint8_t* p, size_t n);

// Slicing-by-8 tables; runs anywhere.
uint64_t UpdatePortable(uint64_t state, const uint8_t* p, size_t n);

// Carry-less multiply folding on 128-bit registers (PCLMULQDQ). Falls back to
// UpdatePortable when the CPU lacks it, so it is always safe to call.
bool HasClmul();
uint64_t UpdateClmul(uint64_t state, const uint8_t* p, size_t n);

// The same folding on 256-bit registers (VPCLMULQDQ with AVX2). Falls back to
// UpdateClmul when the CPU lacks it.
bool HasWideClmul();
uint64_t UpdateWideClmul(uint64_t state, const uint8_t* p, size_t n);

}  // namespace pgf::crc64
