#pragma once
// The process-wide pseudo-random numbers for choices (upstream servers, ports, padding lengths,
// header fields) and session IDs. Not a cryptographic source. One generator, seeded once at start
// with the current time in nanoseconds; safe to call from any thread.

#include <cstdint>

namespace norrix::dice {

// A number in [0, n). Roll(1) is 0 without drawing. n must be positive (a programming error
// otherwise stops the process).
int Roll(int n);

// Uniform over 0..65535.
uint16_t RollUint16();

// Uniform over the 32-bit range; the draw behind session IDs.
uint32_t RollUint32();

}  // namespace norrix::dice
