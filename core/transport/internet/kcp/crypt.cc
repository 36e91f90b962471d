/*
 * Seals and opens segments behind a six-byte front: a checksum in four big-endian bytes, then the
 * length in two. Seal writes length and plaintext first, takes the checksum over both, and
 * transforms the whole only after that; Open goes the other way, undoing the transform before it
 * can read or compare anything. The two variants for scattered input gather the pieces into the
 * output and then run through Seal or Open, so there is one layout to maintain. No state is kept
 * between calls.
 */
#include "core/transport/internet/kcp/crypt.h"

#include <cstring>
#include <vector>

#include "core/common/common.h"
#include "core/transport/internet/kcp/config.h"

namespace norrix::transport::internet::kcp {

namespace {

const Error& InvalidAuth() {
  static const Error err = newError("invalid auth");
  return err;
}

}  // namespace

uint32_t Fnv1a32(std::span<const uint8_t> b) {
  uint32_t h = 2166136261u;
  for (uint8_t c : b) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Byte by byte: the buffers are not aligned, and the bytes four places back are already
// transformed, so a word at a time would give the same result only with the same dependency.
void ForwardTransform(std::span<uint8_t> b) {
  for (size_t i = 4; i < b.size(); ++i) b[i] ^= b[i - 4];
}

void BackwardTransform(std::span<uint8_t> b) {
  // From the end down, so that the byte four places back is still in its transformed form when it
  // is used. The last index handled is 4; a span of four bytes or fewer stays as it is.
  for (size_t i = b.size(); i-- > 4;) b[i] ^= b[i - 4];
}

size_t SimpleAuthenticator::Seal(std::span<uint8_t> out, std::span<const uint8_t>,
                                 std::span<const uint8_t> plaintext, std::span<const uint8_t>) {
  const size_t n = plaintext.size();
  // The length field has two bytes, so 65535 is the largest plaintext it can express.
  if (n > 0xFFFF || out.size() < n + 6)
    common::Must(newError("SimpleAuthenticator: output too small"));
  // The plaintext moves before the front is written: when out starts at the plaintext's first
  // byte, storing the length first would overwrite its bytes 4 and 5.
  std::memmove(out.data() + 6, plaintext.data(), n);
  out[4] = static_cast<uint8_t>(n >> 8);
  out[5] = static_cast<uint8_t>(n);
  const uint32_t sum = Fnv1a32(out.subspan(4, n + 2));
  out[0] = static_cast<uint8_t>(sum >> 24);
  out[1] = static_cast<uint8_t>(sum >> 16);
  out[2] = static_cast<uint8_t>(sum >> 8);
  out[3] = static_cast<uint8_t>(sum);
  ForwardTransform(out.first(n + 6));
  return n + 6;
}

Result<size_t> SimpleAuthenticator::Open(std::span<uint8_t> out, std::span<const uint8_t>,
                                         std::span<const uint8_t> sealed,
                                         std::span<const uint8_t>) {
  const size_t n = sealed.size();
  if (n < 6 || out.size() < n) return std::unexpected(InvalidAuth());
  if (out.data() != sealed.data()) std::memmove(out.data(), sealed.data(), n);
  std::span<uint8_t> b = out.first(n);
  BackwardTransform(b);
  const uint32_t want = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  const size_t len = size_t{b[4]} << 8 | b[5];
  // The length must account for exactly the bytes behind the front, so a sealed part of 9 bytes
  // has to say 3.
  if (Fnv1a32(b.subspan(4)) != want || len != n - 6) return std::unexpected(InvalidAuth());
  std::memmove(b.data(), b.data() + 6, len);
  return len;
}

size_t SimpleAuthenticator::SealParts(std::span<uint8_t> out, std::span<const uint8_t> nonce,
                                      std::span<const std::span<const uint8_t>> parts,
                                      std::span<const uint8_t> ad) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  if (out.size() < n + 6) common::Must(newError("SimpleAuthenticator: output too small"));
  // Gathered at offset 6, the plaintext already lies where Seal wants it.
  const size_t got = crypto::Gather(out.subspan(6), parts);
  return Seal(out, nonce, out.subspan(6, got), ad);
}

Result<size_t> SimpleAuthenticator::OpenParts(std::span<uint8_t> out,
                                              std::span<const uint8_t> nonce,
                                              std::span<const std::span<const uint8_t>> parts,
                                              std::span<const uint8_t> ad) {
  const size_t got = crypto::Gather(out, parts);
  return Open(out, nonce, out.first(got), ad);
}

}  // namespace norrix::transport::internet::kcp
