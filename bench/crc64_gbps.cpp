// Throughput of the CRC-64 over a 1 MiB buffer, about two seconds of work.
// Prints one line: "crc64_gbps: <GB/s>" (1 GB = 1e9 bytes).
// Optional argument picks a path: portable, clmul, wide (default: dispatched).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "pgf/crc64.h"

int main(int argc, char** argv) {
  using namespace pgf::crc64;
  uint64_t (*update)(uint64_t, const uint8_t*, size_t) = Update;
  if (argc > 1) {
    if (std::strcmp(argv[1], "portable") == 0) {
      update = UpdatePortable;
    } else if (std::strcmp(argv[1], "clmul") == 0) {
      update = UpdateClmul;
    } else if (std::strcmp(argv[1], "wide") == 0) {
      update = UpdateWideClmul;
    } else {
      std::fprintf(stderr, "usage: %s [portable|clmul|wide]\n", argv[0]);
      return 2;
    }
  }

  std::vector<uint8_t> buf(size_t{1} << 20);
  std::mt19937 rng(42);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());

  using Clock = std::chrono::steady_clock;
  uint64_t state = update(kInit, buf.data(), buf.size());  // warm up caches and dispatch
  uint64_t bytes = 0;
  const auto start = Clock::now();
  std::chrono::duration<double> elapsed{};
  do {
    for (int i = 0; i < 16; ++i) state = update(state, buf.data(), buf.size());
    bytes += 16 * buf.size();
    elapsed = Clock::now() - start;
  } while (elapsed.count() < 2.0);

  // Printing the state keeps the work observable to the optimiser.
  std::fprintf(stderr, "state %016llx\n", static_cast<unsigned long long>(state));
  std::printf("crc64_gbps: %.2f\n", static_cast<double>(bytes) / elapsed.count() / 1e9);
  return 0;
}
