#pragma once
// The process-wide pseudo-random generator for session IDs and other non-secret choices
// (upstream servers, users, timestamps). Seeded once, at first use, with the current time in
// nanoseconds. Not a cryptographic source.

#include <cstdint>

namespace norrix::session::internal {

uint32_t RandomUint32();
// Uniform in [0, n); n must be positive. n == 1 gives 0 without drawing.
int32_t RandomIntn(int32_t n);

}  // namespace norrix::session::internal
