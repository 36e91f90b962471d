/*
 * Draws from one Mersenne Twister engine that all callers share, created on first use and locked
 * for each draw because the engine's state is not thread-safe.
 */
#include "core/common/session/prng.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>

namespace norrix::session::internal {
namespace {

struct Generator {
  std::mutex mu;
  std::mt19937 engine{static_cast<std::mt19937::result_type>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count())};
};

Generator& Gen() {
  // Never deleted, so it can still be used while static objects are being destroyed.
  static Generator* g = new Generator();
  return *g;
}

}  // namespace

uint32_t RandomUint32() {
  Generator& g = Gen();
  std::lock_guard lock(g.mu);
  return static_cast<uint32_t>(g.engine());
}

int32_t RandomIntn(int32_t n) {
  if (n <= 0) std::abort();
  if (n == 1) return 0;
  Generator& g = Gen();
  // Both bounds are inclusive: n = 6 gives 0 to 5.
  std::uniform_int_distribution<int32_t> dist(0, n - 1);
  std::lock_guard lock(g.mu);
  return dist(g.engine);
}

}  // namespace norrix::session::internal
