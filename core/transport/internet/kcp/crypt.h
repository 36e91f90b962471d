#pragma once
// The keyless protection of every mKCP datagram: a checksum (FNV-1a 32-bit) and the length in
// front of the segment, the whole part then run through a running XOR. It detects damaged and
// foreign datagrams; it gives no secrecy. Shaped as an AEAD so that the datagram reader and writer
// can hold any cipher of that shape.

#include <cstdint>
#include <span>

#include "core/common/crypto/cipher.h"
#include "core/common/errors/errors.h"

namespace norrix::transport::internet::kcp {

class SimpleAuthenticator final : public crypto::AEAD {
 public:
  size_t NonceSize() const override { return 0; }
  size_t Overhead() const override { return 6; }
  // out receives checksum, length and plaintext (plaintext.size() + 6 bytes, at most 65535 + 6),
  // transformed. out may start at plaintext's first byte. Nonce and additional data are ignored.
  size_t Seal(std::span<uint8_t> out, std::span<const uint8_t> nonce,
              std::span<const uint8_t> plaintext, std::span<const uint8_t> ad) override;
  // The segment bytes at the front of out, or "invalid auth" when the checksum or the length
  // does not match. out may start at sealed's first byte (in place).
  Result<size_t> Open(std::span<uint8_t> out, std::span<const uint8_t> nonce,
                      std::span<const uint8_t> sealed, std::span<const uint8_t> ad) override;
  size_t SealParts(std::span<uint8_t> out, std::span<const uint8_t> nonce,
                   std::span<const std::span<const uint8_t>> parts,
                   std::span<const uint8_t> ad) override;
  Result<size_t> OpenParts(std::span<uint8_t> out, std::span<const uint8_t> nonce,
                           std::span<const std::span<const uint8_t>> parts,
                           std::span<const uint8_t> ad) override;
};

// FNV-1a 32-bit of the bytes.
uint32_t Fnv1a32(std::span<const uint8_t> b);

// The running XOR over the protected part (bytes 4 onward take the byte four places before them)
// and its inverse.
void ForwardTransform(std::span<uint8_t> b);
void BackwardTransform(std::span<uint8_t> b);

}  // namespace norrix::transport::internet::kcp
