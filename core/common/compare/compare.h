#pragma once
// Byte comparisons.

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

namespace norrix::compare {

// True when every byte equals `value`; true for no bytes.
inline bool BytesAll(std::span<const uint8_t> bytes, uint8_t value) {
  return std::all_of(bytes.begin(), bytes.end(), [value](uint8_t b) { return b == value; });
}

// Whether two secrets (passwords, keys) are equal, in a time that does not depend on where they
// first differ, so that a guesser cannot learn how many leading bytes were right. Only the
// lengths may show.
inline bool SecretsEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace norrix::compare
