#pragma once
// Cipher objects over the platform library's EVP interface; private to this directory.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/common/crypto/cipher.h"

namespace norrix::crypto::internal {

// Misuse by a calling protocol (wrong key or nonce length, short output): stops the program.
[[noreturn]] void Fatal(const char* message);

// The named cipher implementation, fetched once for the process; stops the program when the
// library lacks it.
const EVP_CIPHER* FetchCipher(const char* name);

// A stream cipher over a stream mode of the library (CFB, CTR, ChaCha20): key and iv must have
// the lengths the cipher wants.
std::unique_ptr<StreamCipher> NewEvpStream(const EVP_CIPHER* cipher, std::span<const uint8_t> key,
                                           std::span<const uint8_t> iv, bool encrypt);

// An AEAD over an authenticated mode of the library (GCM, ChaCha20-Poly1305).
std::unique_ptr<AEAD> NewEvpAead(const EVP_CIPHER* cipher, std::span<const uint8_t> key,
                                 size_t nonce_size, size_t tag_size);

}  // namespace norrix::crypto::internal
