/*
 * Turns a configured password and cipher type into an account, and supplies the coders that
 * encrypt and decrypt its streams and datagrams. AsAccount picks the cipher first, because its key
 * size decides how many MD5 blocks the password is stretched to. Stream ciphers use that key
 * directly with the IV, while AEAD ciphers first derive a subkey from the key and the salt. Bad
 * input comes back as an Error, but a failing digest or key derivation goes to common::Must.
 */
#include "core/proxy/shadowsocks/account.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <cstring>
#include <string_view>

#include "core/common/buf/readers.h"
#include "core/common/buf/writers.h"
#include "core/common/common.h"
#include "core/common/crypto/aes.h"
#include "core/common/crypto/auth.h"
#include "core/common/crypto/chacha20.h"
#include "core/common/crypto/cryption.h"
#include "core/common/crypto/evp_cipher.h"
#include "core/proxy/shadowsocks/stream.h"

namespace norrix::proxy::shadowsocks {
namespace {

// Both peers must feed HKDF exactly these bytes: with any other info string the subkeys differ and
// authentication fails.
constexpr std::string_view kSubkeyInfo = "ss-subkey";

using StreamMaker = std::unique_ptr<crypto::StreamCipher> (*)(std::span<const uint8_t> key,
                                                              std::span<const uint8_t> iv,
                                                              bool encrypt);
using AEADMaker = std::unique_ptr<crypto::AEAD> (*)(std::span<const uint8_t> key);
using EvpCipher = const EVP_CIPHER* (*)();

// The fetch by name runs once, on first use, and the static keeps its result for later calls.
// Initialization of a local static is thread-safe, so sessions on several threads may get here
// together.
const EVP_CIPHER* Aes128Gcm() {
  static const EVP_CIPHER* const cipher = crypto::internal::FetchCipher("AES-128-GCM");
  return cipher;
}
const EVP_CIPHER* Aes256Gcm() {
  static const EVP_CIPHER* const cipher = crypto::internal::FetchCipher("AES-256-GCM");
  return cipher;
}
const EVP_CIPHER* ChaCha20Poly1305() {
  static const EVP_CIPHER* const cipher = crypto::internal::FetchCipher("ChaCha20-Poly1305");
  return cipher;
}

// CFB feeds ciphertext back into its key stream, so encryption and decryption need different
// stream objects.
std::unique_ptr<crypto::StreamCipher> MakeAesCfb(std::span<const uint8_t> key,
                                                 std::span<const uint8_t> iv, bool encrypt) {
  return encrypt ? crypto::NewAesEncryptionStream(key, iv)
                 : crypto::NewAesDecryptionStream(key, iv);
}

// ChaCha20 XORs the same key stream in both directions, so the direction flag is ignored.
std::unique_ptr<crypto::StreamCipher> MakeChaCha20(std::span<const uint8_t> key,
                                                   std::span<const uint8_t> iv, bool) {
  return crypto::NewChaCha20Stream(key, iv);
}

Error InsufficientData(const buf::Buffer& b) { return newError("insufficient data: ", b.Len()); }

// AES-CFB and ChaCha20: one key stream over the whole stream direction or datagram.
class StreamKind final : public Cipher {
 public:
  StreamKind(int32_t key_bytes, int32_t iv_bytes, StreamMaker make)
      : key_bytes_(key_bytes), iv_bytes_(iv_bytes), make_(make) {}

  int32_t KeySize() const override { return key_bytes_; }
  int32_t IVSize() const override { return iv_bytes_; }
  bool IsAEAD() const override { return false; }

  std::shared_ptr<buf::Reader> NewDecryptionReader(
      std::span<const uint8_t> key, std::span<const uint8_t> iv,
      std::shared_ptr<buf::ByteReader> reader) const override {
    return buf::NewReader(crypto::NewCryptionReader(Make(key, iv, false), std::move(reader)));
  }
  std::shared_ptr<buf::Writer> NewEncryptionWriter(
      std::span<const uint8_t> key, std::span<const uint8_t> iv,
      std::shared_ptr<buf::ByteWriter> writer) const override {
    return crypto::NewCryptionWriter(Make(key, iv, true), std::move(writer));
  }

  Error EncodePacket(std::span<const uint8_t> key, buf::Buffer& b) const override {
    // A buffer holding just the IV passes here and has an empty body, while DecodePacket refuses
    // the same length: with a 16-byte IV, 16 bytes can be encoded but not decoded.
    if (b.Len() < iv_bytes_) return InsufficientData(b);
    std::span<uint8_t> body = b.BytesFrom(iv_bytes_);
    // Source and destination are the same span, so the body is overwritten where it lies. The IV
    // in front stays in clear, because the receiver needs it to build its key stream.
    Make(key, b.BytesTo(iv_bytes_), true)->XORKeyStream(body, body);
    return {};
  }
  Error DecodePacket(std::span<const uint8_t> key, buf::Buffer& b) const override {
    if (b.Len() <= iv_bytes_) return InsufficientData(b);
    std::span<uint8_t> body = b.BytesFrom(iv_bytes_);
    Make(key, b.BytesTo(iv_bytes_), false)->XORKeyStream(body, body);
    // The IV is dropped last, since Make reads it from the front of the buffer.
    b.Advance(iv_bytes_);
    return {};
  }

 private:
  std::shared_ptr<crypto::StreamCipher> Make(std::span<const uint8_t> key,
                                             std::span<const uint8_t> iv, bool encrypt) const {
    // The key must hold at least key_bytes_ bytes, because first() has that as a precondition; a
    // longer key is cut to size.
    return make_(key.first(static_cast<size_t>(key_bytes_)), iv, encrypt);
  }

  int32_t key_bytes_;
  int32_t iv_bytes_;
  StreamMaker make_;
};

// AES-GCM and ChaCha20-Poly1305 under a subkey per stream direction or datagram; the salt is as
// long as the key. Streams go through the chunk coders of stream.h, datagrams through the AEAD.
class AEADKind final : public Cipher {
 public:
  AEADKind(int32_t key_bytes, AEADMaker make, EvpCipher evp)
      : key_bytes_(key_bytes), make_(make), evp_(evp) {}

  int32_t KeySize() const override { return key_bytes_; }
  int32_t IVSize() const override { return key_bytes_; }
  bool IsAEAD() const override { return true; }

  std::shared_ptr<buf::Reader> NewDecryptionReader(
      std::span<const uint8_t> key, std::span<const uint8_t> iv,
      std::shared_ptr<buf::ByteReader> reader) const override {
    return std::make_shared<AEADReader>(Chunks(key, iv, false), buf::NewReader(std::move(reader)));
  }
  std::shared_ptr<buf::Writer> NewEncryptionWriter(
      std::span<const uint8_t> key, std::span<const uint8_t> iv,
      std::shared_ptr<buf::ByteWriter> writer) const override {
    return std::make_shared<AEADWriter>(Chunks(key, iv, true), buf::NewWriter(std::move(writer)));
  }
  // The salt is still inside source, so no subkey can be derived yet. The reader therefore gets
  // the long-term key and key_bytes_, which is also the salt length, instead of a ready
  // ChunkCipher as in NewDecryptionReader.
  std::shared_ptr<buf::Reader> NewStreamReader(std::span<const uint8_t> key,
                                               std::shared_ptr<buf::Reader> source) const override {
    return std::make_shared<AEADReader>(evp_(), key.first(static_cast<size_t>(key_bytes_)),
                                        key_bytes_, std::move(source));
  }

  Error EncodePacket(std::span<const uint8_t> key, buf::Buffer& b) const override {
    if (b.Len() < key_bytes_) return InsufficientData(b);
    // Room for the tag is checked before the buffer is changed, so a datagram refused here keeps
    // its length and its plaintext.
    if (b.Len() + kAEADTagSize > buf::kSize) return newError("datagram too large: ", b.Len());
    // The plaintext length has to be taken before Extend. With AES-256-GCM, a 57-byte buffer is 32
    // bytes of salt and 25 of plaintext; Extend makes it 73, and Seal fills the 41 bytes after the
    // salt with ciphertext and tag.
    const int32_t plain = b.Len() - key_bytes_;
    auto auth = Authenticator(key, b.BytesTo(key_bytes_));
    b.Extend(kAEADTagSize);
    // Taken after Extend so that the span covers the tag bytes too; Seal's input is only the first
    // plain bytes of it.
    std::span<uint8_t> body = b.BytesFrom(key_bytes_);
    Result<size_t> n = auth->Seal(body, body.first(static_cast<size_t>(plain)));
    if (!n) return n.error();
    return {};
  }
  Error DecodePacket(std::span<const uint8_t> key, buf::Buffer& b) const override {
    // A body shorter than a tag still passes this check and is left for Open to judge.
    if (b.Len() <= key_bytes_) return InsufficientData(b);
    auto auth = Authenticator(key, b.BytesTo(key_bytes_));
    std::span<uint8_t> body = b.BytesFrom(key_bytes_);
    Result<size_t> n = auth->Open(body, body);
    if (!n) return n.error();
    // Cuts the salt off the front and the tag off the end. For a 73-byte AES-256-GCM datagram Open
    // returns 25, so the range becomes 32 to 57.
    b.Resize(key_bytes_, key_bytes_ + static_cast<int32_t>(*n));
    return {};
  }

 private:
  // One authenticator per stream direction or datagram: its nonces count from zero.
  std::shared_ptr<crypto::Authenticator> Authenticator(std::span<const uint8_t> key,
                                                       std::span<const uint8_t> salt) const {
    std::vector<uint8_t> subkey = AEADSubkey(key, salt, key_bytes_);
    std::shared_ptr<crypto::AEAD> aead = make_(subkey);
    // The wipe must follow make_, which reads the subkey. OPENSSL_cleanse is used because a
    // compiler may drop a plain memset on memory that is about to be freed.
    OPENSSL_cleanse(subkey.data(), subkey.size());
    // The nonce starts over for every authenticator, so whoever encodes must supply a new salt
    // each time: the same key and salt would give the same subkey and the same nonces again.
    return std::make_shared<crypto::AEADAuthenticator>(std::move(aead),
                                                       crypto::GenerateInitialAEADNonce());
  }

  // The stream counterpart of Authenticator: the subkey is derived the same way, but goes into a
  // ChunkCipher whose direction is fixed by seal.
  std::unique_ptr<ChunkCipher> Chunks(std::span<const uint8_t> key, std::span<const uint8_t> salt,
                                      bool seal) const {
    std::vector<uint8_t> subkey = AEADSubkey(key, salt, key_bytes_);
    auto cipher = std::make_unique<ChunkCipher>(evp_(), subkey, seal);
    OPENSSL_cleanse(subkey.data(), subkey.size());
    return cipher;
  }

  int32_t key_bytes_;
  AEADMaker make_;
  EvpCipher evp_;
};

// No encryption: data passes unchanged.
class NoneKind final : public Cipher {
 public:
  // An account of this kind still carries a 16-byte key, since PasswordToCipherKey makes at least
  // one block; the methods here ignore it.
  int32_t KeySize() const override { return 0; }
  int32_t IVSize() const override { return 0; }
  bool IsAEAD() const override { return true; }
  std::shared_ptr<buf::Reader> NewDecryptionReader(
      std::span<const uint8_t>, std::span<const uint8_t>,
      std::shared_ptr<buf::ByteReader> reader) const override {
    return buf::NewReader(std::move(reader));
  }
  std::shared_ptr<buf::Writer> NewEncryptionWriter(
      std::span<const uint8_t>, std::span<const uint8_t>,
      std::shared_ptr<buf::ByteWriter> writer) const override {
    return buf::NewWriter(std::move(writer));
  }
  Error EncodePacket(std::span<const uint8_t>, buf::Buffer&) const override { return {}; }
  Error DecodePacket(std::span<const uint8_t>, buf::Buffer&) const override { return {}; }
};

// Hashes a followed by b. Either may be empty, as a is for the first block of a password key. The
// && chain stops at the first failing step, so a null context is not used.
void Md5(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<uint8_t, 16> out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int n = 0;
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
                  EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out.data(), &n) == 1 && n == out.size();
  // Freeing a null context is allowed, so this one call covers every outcome of the chain.
  EVP_MD_CTX_free(ctx);
  if (!ok) common::Must(newError("MD5 failed").AtError());
}

}  // namespace

// The sizes are in bytes and are part of the wire format: a different IV size would shift where
// the peer expects the body to start. AEAD entries give one size, used for both key and salt.
Result<std::shared_ptr<const Cipher>> NewCipher(CipherType type) {
  switch (type) {
    case CipherType::AES_128_CFB:
      return std::make_shared<StreamKind>(16, 16, MakeAesCfb);
    case CipherType::AES_256_CFB:
      return std::make_shared<StreamKind>(32, 16, MakeAesCfb);
    // Both ChaCha20 entries share a maker and a key size, so the length of the IV, 8 or 12 bytes,
    // is all that tells NewChaCha20Stream which one is meant.
    case CipherType::CHACHA20:
      return std::make_shared<StreamKind>(32, 8, MakeChaCha20);
    case CipherType::CHACHA20_IETF:
      return std::make_shared<StreamKind>(32, 12, MakeChaCha20);
    case CipherType::AES_128_GCM:
      return std::make_shared<AEADKind>(16, crypto::NewAesGcm, Aes128Gcm);
    case CipherType::AES_256_GCM:
      return std::make_shared<AEADKind>(32, crypto::NewAesGcm, Aes256Gcm);
    case CipherType::CHACHA20_POLY1305:
      return std::make_shared<AEADKind>(32, crypto::NewChaCha20Poly1305, ChaCha20Poly1305);
    case CipherType::NONE:
      return std::make_shared<NoneKind>();
    default:
      return std::unexpected(newError("Unsupported cipher."));
  }
}

// For key_size 32 the first block gives 16 bytes, one pass of the loop adds 16 more, and the loop
// ends at 32. For 16 or 0 the loop is not entered and the first block is the whole result.
std::vector<uint8_t> PasswordToCipherKey(std::span<const uint8_t> password, int32_t key_size) {
  std::vector<uint8_t> key;
  std::array<uint8_t, 16> block{};
  Md5({}, password, block);
  key.insert(key.end(), block.begin(), block.end());
  while (key.size() < static_cast<size_t>(key_size)) {
    // Md5 reads the previous block and writes the next into block, so the old value is copied
    // first to keep input and output apart.
    std::array<uint8_t, 16> prev = block;
    Md5(prev, password, block);
    key.insert(key.end(), block.begin(), block.end());
  }
  OPENSSL_cleanse(block.data(), block.size());
  return key;
}

void HkdfSha1(std::span<const uint8_t> secret, std::span<const uint8_t> salt,
              std::span<const uint8_t> info, std::span<uint8_t> out) {
  // Fetched once and kept, like the ciphers above; if the fetch fails, kdf stays null and each
  // call ends in Must.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The parameters hold pointers, not copies, so this array and the caller's spans must live until
  // EVP_KDF_derive returns. The length 0 given for the digest name makes the library measure the
  // string itself.
  char digest[] = "SHA1";
  // The library takes non-const pointers but does not write through them.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  // No mode is set, so HKDF does its default extract and expand. SHA-1 limits the output to 255
  // blocks of 20 bytes, 5100 in all; a longer out makes the derivation fail.
  const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) common::Must(newError("HKDF-SHA1 failed").AtError());
}

// The key must hold at least key_size bytes. A 32-byte subkey takes two SHA-1 blocks, 20 bytes and
// then 12 of the second. The result is secret and belongs to the caller, which wipes it after use.
std::vector<uint8_t> AEADSubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt,
                                int32_t key_size) {
  std::vector<uint8_t> subkey(static_cast<size_t>(key_size));
  const auto* info = reinterpret_cast<const uint8_t*>(kSubkeyInfo.data());
  HkdfSha1(key.first(static_cast<size_t>(key_size)), salt, {info, kSubkeyInfo.size()}, subkey);
  return subkey;
}

bool MemoryAccount::Equals(const protocol::Account& other) const {
  const auto* o = dynamic_cast<const MemoryAccount*>(&other);
  // The sizes are compared first because CRYPTO_memcmp reads key_.size() bytes from both sides; a
  // 32-byte key against a 16-byte one would otherwise be read past its end.
  return o != nullptr && o->key_.size() == key_.size() &&
         CRYPTO_memcmp(o->key_.data(), key_.data(), key_.size()) == 0;
}

Result<std::shared_ptr<const MemoryAccount>> AsAccount(const AccountMessage& msg) {
  Result<std::shared_ptr<const Cipher>> cipher = NewCipher(msg.cipher_type());
  if (!cipher) return std::unexpected(newError("failed to get cipher").Base(cipher.error()));
  const auto* password = reinterpret_cast<const uint8_t*>(msg.password().data());
  std::vector<uint8_t> key =
      PasswordToCipherKey({password, msg.password().size()}, (*cipher)->KeySize());
  // The cipher is moved away here, so its key size had to be read before this point.
  return std::make_shared<const MemoryAccount>(std::move(*cipher), std::move(key), msg.ota());
}

}  // namespace norrix::proxy::shadowsocks
