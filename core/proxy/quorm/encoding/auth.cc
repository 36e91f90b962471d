/*
 * Hash and nonce helpers for the encoding: a 32-bit checksum, MD5, two values derived through MD5,
 * and a generator of per-chunk nonces.
 */
#include "core/proxy/quorm/encoding/auth.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace norrix::proxy::quorm::encoding {

// This is 32-bit FNV-1a: each byte is XORed in before the multiplication, which wraps modulo 2^32.
// Empty input returns the starting value.
uint32_t Authenticate(std::span<const uint8_t> data) {
  uint32_t h = 2166136261u;
  for (uint8_t b : data) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

std::array<uint8_t, 16> Md5(std::span<const uint8_t> data) {
  std::array<uint8_t, 16> out;
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr) != 1 ||
      n != out.size()) {
    // The digest is returned by value with no room for an error, so a failure ends the process.
    std::fputs("quorm: MD5 failed\n", stderr);
    std::abort();
  }
  return out;
}

std::array<uint8_t, 16> HashTimestamp(protocol::Timestamp ts) {
  uint8_t in[32];
  // Four copies of the 8-byte timestamp, at offsets 0, 8, 16 and 24, fill the 32-byte input.
  for (int i = 0; i < 4; ++i) PutUint64(in + 8 * i, static_cast<uint64_t>(ts));
  return Md5(in);
}

std::array<uint8_t, 32> GenerateChacha20Poly1305Key(std::span<const uint8_t, 16> key) {
  std::array<uint8_t, 32> out;
  auto first = Md5(key);
  // The second half of the key is the MD5 of the first half, stretching 16 bytes to 32.
  auto second = Md5(first);
  std::memcpy(out.data(), first.data(), 16);
  std::memcpy(out.data() + 16, second.data(), 16);
  return out;
}

std::function<std::span<const uint8_t>()> GenerateChunkNonce(std::span<const uint8_t, 16> iv,
                                                             size_t size) {
  struct State {
    std::array<uint8_t, 16> nonce;
    uint16_t count = 0;
  };
  auto st = std::make_shared<State>();
  std::memcpy(st->nonce.data(), iv.data(), 16);
  if (size > st->nonce.size()) size = st->nonce.size();
  // Copies of the function share one counter and buffer. The returned span points into that
  // buffer, so the next call overwrites its first two bytes.
  return [st, size]() -> std::span<const uint8_t> {
    // The count replaces the first two bytes, starting at 0, and the rest stays as in the IV.
    PutUint16(st->nonce.data(), st->count);
    ++st->count;
    return {st->nonce.data(), size};
  };
}

}  // namespace norrix::proxy::quorm::encoding
