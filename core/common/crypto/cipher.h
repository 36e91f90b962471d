#pragma once
// The two shapes of cipher that the proxy protocols use: a key stream XORed over bytes, and an
// authenticated cipher that seals chunks.
//
// Cipher objects keep state (a key stream position, a prepared key schedule), so one object
// belongs to one task at a time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/common/errors/errors.h"

namespace norrix::crypto {

class StreamCipher {
 public:
  virtual ~StreamCipher() = default;
  // dst = src XOR the next src.size() key-stream bytes; the key stream continues across calls.
  // dst may be exactly src (in place) or not overlap it; it must be at least as long as src.
  virtual void XORKeyStream(std::span<uint8_t> dst, std::span<const uint8_t> src) = 0;
};

// The one error of a failed Open: wrong key, nonce, additional data, or tampered bytes. Shared,
// so callers may compare with it; never adjust it.
const Error& AuthenticationFailedError();

class AEAD {
 public:
  virtual ~AEAD() = default;
  virtual size_t NonceSize() const = 0;
  // Bytes that sealing adds (the tag).
  virtual size_t Overhead() const = 0;

  // Writes the ciphertext and its tag, plaintext.size() + Overhead() bytes, to the front of out
  // and returns that count. out may start at plaintext's first byte (sealing in place) or not
  // overlap it. A nonce of the wrong size, or an out too small, stops the program.
  virtual size_t Seal(std::span<uint8_t> out, std::span<const uint8_t> nonce,
                      std::span<const uint8_t> plaintext, std::span<const uint8_t> ad) = 0;

  // Checks and decrypts sealed (ciphertext with tag) into the front of out and returns the
  // plaintext length, or AuthenticationFailedError() (then nothing of the plaintext is left in
  // out). out may start at sealed's first byte (opening in place) or not overlap it.
  virtual Result<size_t> Open(std::span<uint8_t> out, std::span<const uint8_t> nonce,
                              std::span<const uint8_t> sealed, std::span<const uint8_t> ad) = 0;

  // Gathering forms, for data that lies in several pieces (a chunk across pooled buffers), with
  // no copy: the same as Seal over the concatenation of `parts`, and as Open over sealed bytes
  // given in parts (the tag may straddle them). out must not overlap the parts.
  virtual size_t SealParts(std::span<uint8_t> out, std::span<const uint8_t> nonce,
                           std::span<const std::span<const uint8_t>> parts,
                           std::span<const uint8_t> ad) = 0;
  virtual Result<size_t> OpenParts(std::span<uint8_t> out, std::span<const uint8_t> nonce,
                                   std::span<const std::span<const uint8_t>> parts,
                                   std::span<const uint8_t> ad) = 0;

  // Appending forms: the result goes after what dst already holds.
  void SealAppend(std::vector<uint8_t>& dst, std::span<const uint8_t> nonce,
                  std::span<const uint8_t> plaintext, std::span<const uint8_t> ad);
  // On failure dst keeps its previous content.
  Error OpenAppend(std::vector<uint8_t>& dst, std::span<const uint8_t> nonce,
                   std::span<const uint8_t> sealed, std::span<const uint8_t> ad);
};

// Copies the parts one after another to the front of dst and returns the count; a dst too short
// for them stops the program.
size_t Gather(std::span<uint8_t> dst, std::span<const std::span<const uint8_t>> parts);

}  // namespace norrix::crypto
