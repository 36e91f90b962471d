#pragma once
// SHAKE128 (FIPS 202) as an unbounded output stream: absorb the input, then read as many bytes as
// wanted, in reads of any size. Successive reads continue one output stream, so reading 1 byte
// and then 7 gives the same 8 bytes as one read of 8.

#include <nettle/sha3.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace norrix::crypto {

class Shake128 {
 public:
  static constexpr size_t kRate = 168;  // bytes absorbed or squeezed per permutation

  Shake128();
  Shake128(const Shake128&) = default;
  Shake128& operator=(const Shake128&) = default;

  // Absorbs input. Writing after the first Read is a programming error and stops the program.
  void Write(std::span<const uint8_t> data);
  // Fills out with the next output bytes.
  void Read(std::span<uint8_t> out);

 private:
  void XorByte(size_t i, uint8_t b);
  uint8_t ByteAt(size_t i) const;
  void Finish();

  sha3_state state_;
  size_t pos_ = 0;  // next byte of the current block (absorbing or squeezing)
  bool squeezing_ = false;
};

}  // namespace norrix::crypto
