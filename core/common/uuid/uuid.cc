/*
 * Writes and reads the dashed text form of 16-byte identifiers and makes new ones from OpenSSL's
 * random source. String and ParseString both walk one table of group sizes, so the text form and
 * the parser stay in step. Parsing returns its failures as errors, whereas a failed random source
 * ends the process.
 */
#include "core/common/uuid/uuid.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace norrix::uuid {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// Digits per group: 32 in all, for 16 bytes. Each count is even, so a dash cannot split a byte.
constexpr size_t kGroupDigits[] = {8, 4, 4, 4, 12};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidHexDigit(char c) {
  // Unsigned, so that a byte from 0x80 up does not shift to a negative index; '-' gives "0x2d".
  const auto b = static_cast<uint8_t>(c);
  const char text[] = {'0', 'x', kHexDigits[b >> 4], kHexDigits[b & 0x0f], '\0'};
  return errors::New("invalid hexadecimal digit: ", text);
}

}  // namespace

std::string UUID::String() const {
  std::string out;
  out.reserve(36);
  // The byte index runs on across the groups: 8 digits take bytes 0 to 3, the next 4 take bytes 4
  // and 5.
  size_t i = 0;
  for (size_t g = 0; g < std::size(kGroupDigits); ++g) {
    if (g > 0) out.push_back('-');
    for (size_t n = 0; n < kGroupDigits[g] / 2; ++n, ++i) {
      out.push_back(kHexDigits[bytes_[i] >> 4]);
      out.push_back(kHexDigits[bytes_[i] & 0x0f]);
    }
  }
  return out;
}

bool Equals(const UUID* a, const UUID* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equals(*b);
}

UUID New() {
  std::array<uint8_t, UUID::kSize> bytes;
  // RAND_bytes returns 1 on success; with any other result the array may not hold random data.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::fputs("the cryptographic random source failed\n", stderr);
    std::abort();
  }
  return UUID(bytes);
}

UUID ParseBytes(std::span<const uint8_t, UUID::kSize> bytes) {
  std::array<uint8_t, UUID::kSize> copy;
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return UUID(copy);
}

Result<UUID> ParseString(std::string_view text) {
  auto invalid = [&] { return std::unexpected(errors::New("invalid UUID: ", std::string(text))); };
  // 32 is the length without dashes. A dashed text can pass here and still run out of digits in
  // the loop.
  if (text.size() < 32) return invalid();
  std::array<uint8_t, UUID::kSize> bytes;
  size_t out = 0;
  std::string_view rest = text;
  for (size_t digits : kGroupDigits) {
    // One dash at most is dropped, even before the first group; a second one reaches HexValue and
    // fails as a digit.
    if (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
    // Dashes in unexpected places can eat the digits a group needs: check before reading.
    if (rest.size() < digits) return invalid();
    for (size_t i = 0; i < digits; i += 2) {
      const int hi = HexValue(rest[i]);
      if (hi < 0) return std::unexpected(InvalidHexDigit(rest[i]));
      const int lo = HexValue(rest[i + 1]);
      if (lo < 0) return std::unexpected(InvalidHexDigit(rest[i + 1]));
      bytes[out++] = static_cast<uint8_t>(hi << 4 | lo);
    }
    rest.remove_prefix(digits);
  }
  return UUID(bytes);
}

}  // namespace norrix::uuid
