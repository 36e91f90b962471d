#include "core/common/crypto/shake128.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace norrix::crypto {

// The state is 25 little-endian 64-bit lanes; byte i of the block is byte i % 8 of lane i / 8.
// Shifts keep this independent of the host's byte order.

Shake128::Shake128() { std::memset(&state_, 0, sizeof(state_)); }

void Shake128::XorByte(size_t i, uint8_t b) {
  state_.a[i / 8] ^= static_cast<uint64_t>(b) << (8 * (i % 8));
}

uint8_t Shake128::ByteAt(size_t i) const {
  return static_cast<uint8_t>(state_.a[i / 8] >> (8 * (i % 8)));
}

void Shake128::Write(std::span<const uint8_t> data) {
  if (squeezing_) {
    std::fputs("crypto: SHAKE128 written after it was read\n", stderr);
    std::abort();
  }
  for (uint8_t b : data) {
    XorByte(pos_++, b);
    if (pos_ == kRate) {
      sha3_permute(&state_);
      pos_ = 0;
    }
  }
}

void Shake128::Finish() {
  // SHAKE domain bits 1111 followed by the first bit of pad10*1, and its final bit.
  XorByte(pos_, 0x1f);
  XorByte(kRate - 1, 0x80);
  sha3_permute(&state_);
  pos_ = 0;
  squeezing_ = true;
}

void Shake128::Read(std::span<uint8_t> out) {
  if (!squeezing_) Finish();
  for (uint8_t& b : out) {
    if (pos_ == kRate) {
      sha3_permute(&state_);
      pos_ = 0;
    }
    b = ByteAt(pos_++);
  }
}

}  // namespace norrix::crypto
