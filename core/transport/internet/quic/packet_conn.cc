/*
 * Converts between the QUIC library's datagrams and their form on the wire, which is an optional
 * header, then a nonce and sealed packets when a cipher is configured. Sending rewrites the
 * version fields, writes the header and encrypts; receiving skips the header, decrypts and
 * restores the versions. Both directions work in place in the caller's buffer and share one prefix
 * size, fixed when the codec is built from the settings.
 */
#include "core/transport/internet/quic/packet_conn.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "core/common/crypto/aes.h"
#include "core/common/crypto/chacha20.h"
#include "core/common/serial/typed_message.h"
#include "core/transport/internet/quic/quic.h"

namespace norrix::transport::internet::quic {

namespace {

using SecurityType = ::norrix::core::common::protocol::SecurityType;

// A QUIC variable-length integer at `pos`; none when it runs past the end.
std::optional<uint64_t> ReadVarint(std::span<const uint8_t> b, size_t& pos) {
  if (pos >= b.size()) return std::nullopt;
  // The top two bits give the length as a power of two, the rest starts the value. For 0x41 0x02
  // the length is 2 and the value 1 << 8 | 2 = 258. On failure the position is left unchanged.
  size_t len = size_t{1} << (b[pos] >> 6);
  if (b.size() - pos < len) return std::nullopt;
  uint64_t v = b[pos] & 0x3F;
  for (size_t i = 1; i < len; ++i) v = v << 8 | b[pos + i];
  pos += len;
  return v;
}

// The caller must have checked that four bytes are there. Widening before the shift keeps a high
// first byte from overflowing a signed int.
uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

// The packet cipher and the listener's stateless reset secret both derive from this digest, so a
// change here alters both.
std::array<uint8_t, 32> KeyDigest(std::string_view key) {
  std::string input(key);
  input += kKeySalt;
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const uint8_t*>(input.data()), input.size(), out.data());
  return out;
}

// A null cipher is a success and means packets go unsealed; callers must tell it from an error.
// Missing security settings count as AUTO, which selects ChaCha20-Poly1305.
Result<std::unique_ptr<crypto::AEAD>> GetAuth(const Config& config) {
  const std::array<uint8_t, 32> digest = KeyDigest(config.key());
  SecurityType type =
      config.has_security() ? config.security().type() : ::norrix::core::common::protocol::AUTO;
  switch (type) {
    case ::norrix::core::common::protocol::AUTO:
    case ::norrix::core::common::protocol::CHACHA20_POLY1305:
      return crypto::NewChaCha20Poly1305(digest);
    case ::norrix::core::common::protocol::AES128_GCM:
      // AES-128 takes a 16-byte key, so only the first half of the digest is used.
      return crypto::NewAesGcm(std::span<const uint8_t>(digest).first(16));
    case ::norrix::core::common::protocol::NONE:
      return std::unique_ptr<crypto::AEAD>();
    default:
      return std::unexpected(newError("unsupported security type").AtInfo());
  }
}

Result<std::shared_ptr<PacketHeader>> GetHeader(const Config& config) {
  if (!config.has_header()) return std::shared_ptr<PacketHeader>();
  auto message = serial::GetInstance(config.header());
  if (!message) return std::unexpected(message.error());
  return CreatePacketHeader(**message);
}

// Walks the QUIC packets coalesced in one datagram. On false, earlier packets may already be
// rewritten, so the buffer must be discarded. An empty datagram gives true.
bool RewriteVersions(std::span<uint8_t> d, uint32_t from, uint32_t to) {
  size_t pos = 0;
  while (pos < d.size()) {
    const uint8_t first = d[pos];
    if ((first & 0x80) == 0) return true;  // a short header runs to the end
    // The least a long header needs here: first byte, four version bytes and two connection ID
    // lengths.
    if (d.size() - pos < 7) return false;
    if (Be32(&d[pos + 1]) != from) return false;
    const uint8_t v[4] = {static_cast<uint8_t>(to >> 24), static_cast<uint8_t>(to >> 16),
                          static_cast<uint8_t>(to >> 8), static_cast<uint8_t>(to)};
    std::memcpy(&d[pos + 1], v, 4);
    size_t q = pos + 5;
    for (int i = 0; i < 2; ++i) {  // destination and source connection IDs
      if (q >= d.size()) return false;
      const size_t cid_len = d[q];
      // The limit of 20 is QUIC version 1's. Comparing with the bytes left, instead of adding to
      // q, cannot overflow.
      if (cid_len > 20 || d.size() - q - 1 < cid_len) return false;
      q += 1 + cid_len;
    }
    // Header protection covers only the low four bits of a long header's first byte, so the type
    // is readable without keys.
    const int type = (first >> 4) & 0x03;
    if (type == 3) return true;  // Retry: the rest of the datagram
    if (type == 0) {             // Initial: a token first
      auto token_len = ReadVarint(d, q);
      if (!token_len || d.size() - q < *token_len) return false;
      q += static_cast<size_t>(*token_len);
    }
    auto length = ReadVarint(d, q);
    if (!length || d.size() - q < *length) return false;
    // The length covers packet number and payload, so this is where the next packet starts. For an
    // Initial at 0 with two 8-byte IDs, an empty token and length 1000 in two bytes, q goes 5, 14,
    // 23, 24, 26 and pos becomes 1026.
    pos = q + static_cast<size_t>(*length);
  }
  return true;
}

Result<std::unique_ptr<PacketCodec>> PacketCodec::New(const Config& config) {
  auto header = GetHeader(config);
  if (!header) return std::unexpected(header.error());
  auto auth = GetAuth(config);
  if (!auth) return std::unexpected(auth.error());
  return std::make_unique<PacketCodec>(std::move(*header), std::move(*auth));
}

// Members initialize in declaration order, so header_ and auth_ must be declared before the sizes
// computed from them, and header_size_ before prefix_.
PacketCodec::PacketCodec(std::shared_ptr<PacketHeader> header, std::unique_ptr<crypto::AEAD> auth)
    : header_(std::move(header)),
      auth_(std::move(auth)),
      header_size_(header_ ? static_cast<size_t>(header_->Size()) : 0),
      prefix_(header_size_ + (auth_ ? kNonceSize : 0)) {}

// The caller places the packets at prefix_ and leaves room behind them for the cipher's tag. The
// result is the full size to send.
std::optional<size_t> PacketCodec::Seal(std::span<uint8_t> buffer, size_t len) {
  std::span<uint8_t> packets = buffer.subspan(prefix_, len);
  // This has to precede sealing, since the version fields cannot be found in ciphertext.
  if (!RewriteVersions(packets, kInnerVersion, kWireVersion)) return std::nullopt;
  if (header_) header_->Serialize(buffer.first(header_size_));
  if (!auth_) return header_size_ + len;
  std::span<uint8_t> nonce = buffer.subspan(header_size_, kNonceSize);
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    // Without fresh nonces the cipher would repeat them: nothing may be sent.
    common::Must(newError("the random source failed"));
  }
  size_t sealed = auth_->Seal(buffer.subspan(prefix_), nonce, packets, {});
  return prefix_ + sealed;
}

std::optional<std::span<uint8_t>> PacketCodec::Open(std::span<uint8_t> datagram) {
  // This check makes the subspans below valid; a shorter datagram is dropped.
  if (datagram.size() < prefix_ + (auth_ ? kTagSize : 0)) return std::nullopt;
  std::span<uint8_t> body = datagram.subspan(prefix_);
  if (auth_) {
    // Decrypts in place, so the returned span points into the datagram and lives only as long as
    // it.
    auto n = auth_->Open(body, datagram.subspan(header_size_, kNonceSize), body, {});
    if (!n) return std::nullopt;
    body = body.first(*n);
  }
  // QUIC authenticates the version field along with the packet, so it must be restored before the
  // library sees it. Emptiness needs its own test because RewriteVersions accepts an empty span.
  if (body.empty() || !RewriteVersions(body, kWireVersion, kInnerVersion)) return std::nullopt;
  return body;
}

}  // namespace norrix::transport::internet::quic
