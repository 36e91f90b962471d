#pragma once
// Byte comparisons.

#include <algorithm>
#include <cstdint>
#include <span>

namespace norrix::compare {

// True when every byte equals `value`; true for no bytes.
inline bool BytesAll(std::span<const uint8_t> bytes, uint8_t value) {
  return std::all_of(bytes.begin(), bytes.end(), [value](uint8_t b) { return b == value; });
}

}  // namespace norrix::compare
