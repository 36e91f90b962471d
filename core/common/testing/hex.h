#pragma once
// Hexadecimal text of bytes and back, for golden values in tests.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norrix::testing {

// Lower-case digits, two per byte, no separators: "00ff10".
inline std::string Hex(std::span<const uint8_t> b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(kDigits[x >> 4]);
    s.push_back(kDigits[x & 15]);
  }
  return s;
}

// Upper-case pairs separated by single spaces, as wire dumps are written: "00 FF 10".
inline std::string SpacedHex(std::string_view s) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Bytes from hexadecimal digits of either case; spaces between pairs are skipped.
inline std::vector<uint8_t> Unhex(std::string_view s) {
  auto nibble = [](char c) -> uint8_t {
    return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(nibble(s[i]) << 4 | nibble(s[i + 1])));
    i += 2;
  }
  return out;
}

// The same bytes as a string.
inline std::string UnhexString(std::string_view s) {
  std::vector<uint8_t> b = Unhex(s);
  return {b.begin(), b.end()};
}

}  // namespace norrix::testing
