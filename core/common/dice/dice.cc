#include "core/common/dice/dice.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace norrix::dice {
namespace {

// SplitMix64 over one atomic counter: every draw advances the shared state by one step, so
// concurrent callers never take a lock and never get the same number.
class Generator {
 public:
  Generator()
      : state_(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count())) {}

  uint64_t Next() {
    uint64_t z = state_.fetch_add(kGamma, std::memory_order_relaxed) + kGamma;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

 private:
  static constexpr uint64_t kGamma = 0x9E3779B97F4A7C15ULL;
  std::atomic<uint64_t> state_;
};

Generator& Gen() {
  static Generator* gen = new Generator();  // seeded on first use, never destroyed
  return *gen;
}

}  // namespace

int Roll(int n) {
  if (n <= 0) {
    std::fprintf(stderr, "fatal: dice: Roll of %d\n", n);
    std::abort();
  }
  if (n == 1) return 0;
  // Rejection keeps the result uniform: draws in the top partial block of 2^64 are retried.
  const uint64_t bound = static_cast<uint64_t>(n);
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % bound + 1) % bound;
  uint64_t r;
  do {
    r = Gen().Next();
  } while (r > limit);
  return static_cast<int>(r % bound);
}

uint16_t RollUint16() { return static_cast<uint16_t>(Gen().Next() >> 48); }

uint32_t RollUint32() { return static_cast<uint32_t>(Gen().Next() >> 32); }

}  // namespace norrix::dice
