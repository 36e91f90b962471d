#pragma once
// The small primitives of the Quorm wire: the FNV-1a checksum of headers, commands and legacy
// chunks, the header IV made from the request timestamp, MD5 key derivation and the per-chunk
// nonces of the AEAD body modes.

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "core/common/errors/errors.h"
#include "core/common/protocol/time.h"

namespace norrix::proxy::quorm::encoding {

inline constexpr errors::Component newError{"core/proxy/quorm/encoding"};

// The 32-bit FNV-1a hash of the bytes; on the wire always as 4 big-endian bytes.
uint32_t Authenticate(std::span<const uint8_t> data);

// MD5 of the bytes.
std::array<uint8_t, 16> Md5(std::span<const uint8_t> data);

// The IV of the request header's cipher: MD5 over the timestamp as 8 big-endian bytes, four times.
std::array<uint8_t, 16> HashTimestamp(protocol::Timestamp ts);

// The ChaCha20-Poly1305 body key of a 16-byte body key: MD5(key) followed by MD5(MD5(key)).
std::array<uint8_t, 32> GenerateChacha20Poly1305Key(std::span<const uint8_t, 16> key);

// The nonces of one body direction: a private copy of the 16-byte IV whose bytes 0-1 hold a
// 16-bit big-endian chunk counter that starts at 0 and wraps; each call stores the counter,
// advances it and returns the first `size` bytes of the copy (valid until the next call).
std::function<std::span<const uint8_t>()> GenerateChunkNonce(std::span<const uint8_t, 16> iv,
                                                             size_t size);

// Big-endian helpers for header fields.
inline void PutUint16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutUint32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void PutUint64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline uint16_t GetUint16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t GetUint32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace norrix::proxy::quorm::encoding
