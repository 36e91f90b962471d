#pragma once
// 16-byte user identifiers and their 8-4-4-4-12 text form.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"

namespace norrix::uuid {

class UUID {
 public:
  static constexpr size_t kSize = 16;

  UUID() = default;  // all zero
  explicit UUID(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // 32 lower-case hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by "-".
  std::string String() const;
  std::span<const uint8_t, kSize> Bytes() const { return bytes_; }
  bool Equals(const UUID& other) const { return bytes_ == other.bytes_; }

  friend bool operator==(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// Both missing: equal; one missing: not equal; otherwise byte for byte.
bool Equals(const UUID* a, const UUID* b);

// 16 bytes from the cryptographic random source, used as they come (no version or variant bits).
// A failing random source stops the process.
UUID New();

UUID ParseBytes(std::span<const uint8_t, UUID::kSize> bytes);

// Reads five groups of 8, 4, 4, 4 and 12 hexadecimal digits (either case), each optionally
// preceded by one "-"; whatever follows the fifth group is ignored. A text that is too short or
// runs out of digits fails with "invalid UUID: " and the text; a non-hexadecimal character fails
// with the hexadecimal decoding error.
Result<UUID> ParseString(std::string_view text);

}  // namespace norrix::uuid
