#pragma once
// The datagram layer under QUIC: every datagram may carry a disguising packet header and be
// sealed with an AEAD cipher whose key comes from a shared key text, and on the wire every long
// header names the system's QUIC version. The QUIC library speaks version 1 inside; this layer
// writes kWireVersion into the version field of each long header (coalesced packets included) on
// the way out and restores version 1 on the way in, dropping anything else.
//
// Datagram layout: [packet header][12-byte nonce][QUIC packets, sealed with a 16-byte tag]; the
// header is there when configured, nonce and tag when protection is on.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/common/crypto/cipher.h"
#include "core/common/errors/errors.h"
#include "core/transport/internet/header.h"
#include "core/transport/internet/quic/config.pb.h"

namespace norrix::transport::internet::quic {

using Config = ::norrix::core::transport::internet::quic::Config;

// The QUIC version on the wire.
inline constexpr uint32_t kWireVersion = 0x51474F02;
// The version the QUIC library runs inside.
inline constexpr uint32_t kInnerVersion = 1;
// The fixed salt of the datagram key derivation (15 bytes, the same in every peer).
inline constexpr std::string_view kKeySalt = "norrix-quic-key";
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
// Datagrams are assembled in (and read into) buffers of this size.
inline constexpr size_t kDatagramBuffer = 2048;

// SHA-256 over the key text followed by kKeySalt.
std::array<uint8_t, 32> KeyDigest(std::string_view key);

// The datagram cipher of the settings: none for NONE, ChaCha20-Poly1305 (absent, AUTO,
// CHACHA20_POLY1305) or AES-128-GCM; any other type fails with "unsupported security type".
Result<std::unique_ptr<crypto::AEAD>> GetAuth(const Config& config);
// The packet header of the settings, or none; errors of decoding or creating it as they are.
Result<std::shared_ptr<PacketHeader>> GetHeader(const Config& config);

// Walks the long headers of one datagram's QUIC packets (a short header ends the walk: it runs to
// the end of the datagram) and changes each version field from `from` to `to`. False, with the
// datagram possibly half rewritten, when a long header is cut short, malformed, or names another
// version (a version negotiation packet included): such a datagram is to be dropped.
bool RewriteVersions(std::span<uint8_t> datagram, uint32_t from, uint32_t to);

// Header, protection and version rewriting of one socket's datagrams. One object serves one
// event loop (the header's counters and the cipher are not shared between threads).
class PacketCodec {
 public:
  static Result<std::unique_ptr<PacketCodec>> New(const Config& config);
  PacketCodec(std::shared_ptr<PacketHeader> header, std::unique_ptr<crypto::AEAD> auth);

  // Where the QUIC packets start in an outgoing datagram buffer, and the bytes added after them.
  size_t Prefix() const { return prefix_; }
  size_t Suffix() const { return auth_ ? kTagSize : 0; }

  // Turns a datagram buffer whose QUIC packets (`len` bytes) were written at Prefix() into the
  // datagram to send and returns its length. False when the packets cannot be carried (a long
  // header this side cannot rewrite).
  std::optional<size_t> Seal(std::span<uint8_t> buffer, size_t len);
  // Opens a received datagram in place and returns its QUIC packets (version 1 inside), or none
  // when the datagram is too short, fails authentication, or carries another version.
  std::optional<std::span<uint8_t>> Open(std::span<uint8_t> datagram);

 private:
  std::shared_ptr<PacketHeader> header_;
  std::unique_ptr<crypto::AEAD> auth_;
  size_t header_size_;
  size_t prefix_;
};

}  // namespace norrix::transport::internet::quic
