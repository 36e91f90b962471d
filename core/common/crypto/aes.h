#pragma once
// AES in the stream modes CFB (128-bit feedback) and CTR, and AES-GCM.
//
// Keys are 16, 24 or 32 bytes and IVs 16 bytes; every caller derives them at fixed lengths, so
// another length is a programming error and stops the program.

#include <cstdint>
#include <memory>
#include <span>

#include "core/common/crypto/cipher.h"

namespace norrix::crypto {

enum class AesStreamMode {
  kCfbEncrypt,  // CFB128 of NIST SP 800-38A, encrypting
  kCfbDecrypt,  // the same, decrypting
  kCtr,         // the IV is the first counter block, incremented as one 128-bit big-endian number
};

std::unique_ptr<StreamCipher> NewAesStreamMethod(std::span<const uint8_t> key,
                                                 std::span<const uint8_t> iv, AesStreamMode mode);
std::unique_ptr<StreamCipher> NewAesEncryptionStream(std::span<const uint8_t> key,
                                                     std::span<const uint8_t> iv);
std::unique_ptr<StreamCipher> NewAesDecryptionStream(std::span<const uint8_t> key,
                                                     std::span<const uint8_t> iv);
std::unique_ptr<StreamCipher> NewAesCTRStream(std::span<const uint8_t> key,
                                              std::span<const uint8_t> iv);

// AES-GCM with a 12-byte nonce and a 16-byte tag.
std::unique_ptr<AEAD> NewAesGcm(std::span<const uint8_t> key);

}  // namespace norrix::crypto
