#pragma once
// The ChaCha20 stream cipher and the ChaCha20-Poly1305 AEAD.

#include <cstdint>
#include <memory>
#include <span>

#include "core/common/crypto/cipher.h"

namespace norrix::crypto {

// ChaCha20 with 20 rounds from the first 32 bytes of key (a shorter key stops the program) and a
// nonce of 12 bytes (RFC 8439 layout: 32-bit block counter from 0, nonce in words 13-15) or of
// 8 bytes (the original layout: 64-bit block counter from 0 in words 12-13, nonce in words 14-15).
// Another nonce length stops the program with "bad nonce length".
std::unique_ptr<StreamCipher> NewChaCha20Stream(std::span<const uint8_t> key,
                                                std::span<const uint8_t> nonce);

// ChaCha20-Poly1305 of RFC 8439: 32-byte key, 12-byte nonce, 16-byte tag.
std::unique_ptr<AEAD> NewChaCha20Poly1305(std::span<const uint8_t> key);

}  // namespace norrix::crypto
