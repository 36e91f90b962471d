#pragma once
// Shadowsocks accounts and ciphers: the key derived from a password, the table of ciphers, and
// for each cipher the stream coders used on TCP and the in-place datagram coders used on UDP.
//
// A cipher object belongs to one account and is shared by all its sessions; it keeps no per-stream
// state (every stream direction and every datagram builds its own key stream or authenticator).
// Neither the coders nor the derivations read or write the IV itself: callers put it in front of a
// stream or a datagram and hand it in.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/common/buf/buffer.h"
#include "core/common/buf/io.h"
#include "core/common/buf/stream.h"
#include "core/common/errors/errors.h"
#include "core/common/protocol/user.h"
#include "core/proxy/shadowsocks/config.pb.h"

namespace norrix::proxy::shadowsocks {

inline constexpr errors::Component newError{"core/proxy/shadowsocks"};

using AccountMessage = ::norrix::core::proxy::shadowsocks::Account;
using OneTimeAuth = ::norrix::core::proxy::shadowsocks::Account::OneTimeAuth;
using CipherType = ::norrix::core::proxy::shadowsocks::CipherType;
using ServerConfig = ::norrix::core::proxy::shadowsocks::ServerConfig;
using ClientConfig = ::norrix::core::proxy::shadowsocks::ClientConfig;

// The largest payload of one AEAD chunk. Peers never send more; a larger length field is refused.
inline constexpr uint16_t kMaxAEADPayload = 0x3FFF;
// Bytes an AEAD adds to a datagram or a chunk.
inline constexpr int32_t kAEADTagSize = 16;

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual int32_t KeySize() const = 0;
  // The IV (the salt of an AEAD cipher) in front of every stream direction and datagram.
  virtual int32_t IVSize() const = 0;
  // True for the AEAD ciphers and for NONE: one-time authentication never applies to them.
  virtual bool IsAEAD() const = 0;

  // The plaintext of a stream whose IV has been read; `reader` yields the bytes behind the IV.
  virtual std::shared_ptr<buf::Reader> NewDecryptionReader(
      std::span<const uint8_t> key, std::span<const uint8_t> iv,
      std::shared_ptr<buf::ByteReader> reader) const = 0;
  // Encrypts a stream whose IV has been written to `writer`. For the stream ciphers the writer is
  // also a byte sink (one-time authentication writes chunks through it).
  virtual std::shared_ptr<buf::Writer> NewEncryptionWriter(
      std::span<const uint8_t> key, std::span<const uint8_t> iv,
      std::shared_ptr<buf::ByteWriter> writer) const = 0;
  // The plaintext of a stream whose IV is still to come from `source`, for ciphers that read it
  // as part of their stream (polled like the source); nullptr for the others.
  virtual std::shared_ptr<buf::Reader> NewStreamReader(std::span<const uint8_t> key,
                                                       std::shared_ptr<buf::Reader> source) const {
    (void)key;
    (void)source;
    return nullptr;
  }

  // In place on a buffer holding the IV and then the plaintext. An AEAD cipher appends its tag:
  // when the buffer has no room for it the datagram fails ("datagram too large").
  virtual Error EncodePacket(std::span<const uint8_t> key, buf::Buffer& b) const = 0;
  // In place on a received datagram: afterwards the buffer holds the plaintext without the IV.
  // "insufficient data: " + length when the datagram is no longer than the IV (buffer unchanged);
  // a failed authentication gives the AEAD's error.
  virtual Error DecodePacket(std::span<const uint8_t> key, buf::Buffer& b) const = 0;
};

// A new cipher of the type: "Unsupported cipher." for UNKNOWN and numbers outside the table.
Result<std::shared_ptr<const Cipher>> NewCipher(CipherType type);

// OpenSSL's EVP_BytesToKey with MD5, one round and no salt: D1 = MD5(password), Dn =
// MD5(Dn-1 || password), concatenated until key_size bytes are covered. The whole blocks are
// returned: the length is key_size rounded up to 16, and at least 16.
std::vector<uint8_t> PasswordToCipherKey(std::span<const uint8_t> password, int32_t key_size);

// HKDF of RFC 5869 with SHA-1, filling `out`.
void HkdfSha1(std::span<const uint8_t> secret, std::span<const uint8_t> salt,
              std::span<const uint8_t> info, std::span<uint8_t> out);

// The AEAD subkey of a stream direction or datagram: HKDF-SHA1(key, salt, "ss-subkey") of
// `key_size` bytes.
std::vector<uint8_t> AEADSubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt,
                                int32_t key_size);

// A user's account at run time; never changed after creation. The key never reaches a log.
class MemoryAccount final : public protocol::Account {
 public:
  MemoryAccount(std::shared_ptr<const Cipher> cipher, std::vector<uint8_t> key, OneTimeAuth ota)
      : cipher_(std::move(cipher)), key_(std::move(key)), ota_(ota) {}

  const Cipher& GetCipher() const { return *cipher_; }
  std::span<const uint8_t> Key() const { return key_; }
  OneTimeAuth OneTimeAuthMode() const { return ota_; }

  // True for another Shadowsocks account with the same key bytes (compared in constant time);
  // the cipher and the one-time authentication mode are not compared.
  bool Equals(const protocol::Account& other) const override;

 private:
  std::shared_ptr<const Cipher> cipher_;
  std::vector<uint8_t> key_;
  OneTimeAuth ota_;
};

// "failed to get cipher" with the cause for an unsupported cipher type.
Result<std::shared_ptr<const MemoryAccount>> AsAccount(const AccountMessage& msg);

// Registers the account conversion and the creators of the inbound (ServerConfig) and the
// outbound (ClientConfig). Called once at start-up.
void Register();

}  // namespace norrix::proxy::shadowsocks
