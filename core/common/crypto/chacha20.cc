#include "core/common/crypto/chacha20.h"

#include <algorithm>
#include <array>

#include "core/common/crypto/evp_cipher.h"

namespace norrix::crypto {
namespace {

const EVP_CIPHER* ChaCha20Cipher() {
  static const EVP_CIPHER* const cipher = internal::FetchCipher("ChaCha20");
  return cipher;
}

const EVP_CIPHER* ChaCha20Poly1305Cipher() {
  static const EVP_CIPHER* const cipher = internal::FetchCipher("ChaCha20-Poly1305");
  return cipher;
}

}  // namespace

std::unique_ptr<StreamCipher> NewChaCha20Stream(std::span<const uint8_t> key,
                                                std::span<const uint8_t> nonce) {
  if (key.size() < 32) internal::Fatal("crypto: ChaCha20 key shorter than 32 bytes");
  // The library takes state words 12-15 as one 16-byte IV: the block counter (0) in word 12 and
  // the nonce right-aligned behind it. With an 8-byte nonce word 13 is 0 and carries the high
  // half of the 64-bit block counter, as the original layout defines it.
  std::array<uint8_t, 16> iv{};
  if (nonce.size() != 12 && nonce.size() != 8) internal::Fatal("bad nonce length");
  std::copy(nonce.begin(), nonce.end(), iv.end() - nonce.size());
  return internal::NewEvpStream(ChaCha20Cipher(), key.first(32), iv, true);
}

std::unique_ptr<AEAD> NewChaCha20Poly1305(std::span<const uint8_t> key) {
  if (key.size() != 32) internal::Fatal("crypto: ChaCha20-Poly1305 key must be 32 bytes");
  return internal::NewEvpAead(ChaCha20Poly1305Cipher(), key, 12, 16);
}

}  // namespace norrix::crypto
