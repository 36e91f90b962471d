#pragma once
// Bit sets of one byte.

#include <cstdint>

namespace norrix::bitmask {

class Byte {
 public:
  constexpr Byte() = default;
  constexpr Byte(uint8_t v) : v_(v) {}  // NOLINT(google-explicit-constructor): a byte is a mask
  constexpr uint8_t value() const { return v_; }

  // Whether any bit of the mask is set.
  constexpr bool Has(Byte mask) const { return (v_ & mask.v_) != 0; }
  constexpr void Set(Byte mask) { v_ |= mask.v_; }
  constexpr void Clear(Byte mask) { v_ &= static_cast<uint8_t>(~mask.v_); }
  constexpr void Toggle(Byte mask) { v_ ^= mask.v_; }

  friend constexpr bool operator==(Byte a, Byte b) = default;

 private:
  uint8_t v_ = 0;
};

}  // namespace norrix::bitmask
