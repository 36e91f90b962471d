/*
 * Builds AES stream ciphers and AES-GCM objects on top of OpenSSL's EVP ciphers. The key length
 * alone picks the AES variant: KeyIndex turns it into an index, one of three tables gives the
 * matching cipher, and an internal helper combines that cipher with the key. The three named
 * stream functions all pass through NewAesStreamMethod, so key and IV sizes are checked in one
 * place.
 */
#include "core/common/crypto/aes.h"

#include "core/common/crypto/evp_cipher.h"

namespace norrix::crypto {
namespace {

using internal::FetchCipher;

// Index 0, 1, 2 for AES-128, -192, -256.
size_t KeyIndex(std::span<const uint8_t> key) {
  // Any length other than these three goes to Fatal, so callers index the three-entry tables
  // without a check of their own: 24 bytes give 1, the AES-192 entry.
  switch (key.size()) {
    case 16:
      return 0;
    case 24:
      return 1;
    case 32:
      return 2;
    default:
      internal::Fatal("crypto: AES key must be 16, 24 or 32 bytes");
  }
}

const EVP_CIPHER* CfbCipher(size_t i) {
  // Filled once, on the first call, with all three sizes; the order must match KeyIndex.
  static const EVP_CIPHER* const ciphers[] = {
      FetchCipher("AES-128-CFB"), FetchCipher("AES-192-CFB"), FetchCipher("AES-256-CFB")};
  return ciphers[i];
}

const EVP_CIPHER* CtrCipher(size_t i) {
  static const EVP_CIPHER* const ciphers[] = {
      FetchCipher("AES-128-CTR"), FetchCipher("AES-192-CTR"), FetchCipher("AES-256-CTR")};
  return ciphers[i];
}

const EVP_CIPHER* GcmCipher(size_t i) {
  static const EVP_CIPHER* const ciphers[] = {
      FetchCipher("AES-128-GCM"), FetchCipher("AES-192-GCM"), FetchCipher("AES-256-GCM")};
  return ciphers[i];
}

}  // namespace

std::unique_ptr<StreamCipher> NewAesStreamMethod(std::span<const uint8_t> key,
                                                 std::span<const uint8_t> iv, AesStreamMode mode) {
  const size_t i = KeyIndex(key);
  if (iv.size() != 16) internal::Fatal("crypto: AES IV must be 16 bytes");
  switch (mode) {
    case AesStreamMode::kCfbEncrypt:
      return internal::NewEvpStream(CfbCipher(i), key, iv, true);
    case AesStreamMode::kCfbDecrypt:
      return internal::NewEvpStream(CfbCipher(i), key, iv, false);
    // Counter mode XORs the same key stream to encrypt and to decrypt, so one mode serves both,
    // unlike CFB.
    case AesStreamMode::kCtr:
      return internal::NewEvpStream(CtrCipher(i), key, iv, true);
  }
  internal::Fatal("crypto: unknown AES stream mode");
}

std::unique_ptr<StreamCipher> NewAesEncryptionStream(std::span<const uint8_t> key,
                                                     std::span<const uint8_t> iv) {
  return NewAesStreamMethod(key, iv, AesStreamMode::kCfbEncrypt);
}

std::unique_ptr<StreamCipher> NewAesDecryptionStream(std::span<const uint8_t> key,
                                                     std::span<const uint8_t> iv) {
  return NewAesStreamMethod(key, iv, AesStreamMode::kCfbDecrypt);
}

std::unique_ptr<StreamCipher> NewAesCTRStream(std::span<const uint8_t> key,
                                              std::span<const uint8_t> iv) {
  return NewAesStreamMethod(key, iv, AesStreamMode::kCtr);
}

std::unique_ptr<AEAD> NewAesGcm(std::span<const uint8_t> key) {
  // 12 and 16 are the nonce and tag lengths in bytes.
  return internal::NewEvpAead(GcmCipher(KeyIndex(key)), key, 12, 16);
}

}  // namespace norrix::crypto
