#pragma once
// Test helpers for MTProto: a client of the service behind a proxy with a secret. For tests only.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/crypto/aes.h"
#include "core/proxy/mtproto/auth.h"

namespace norrix::proxy::mtproto::testing {

using Header = std::array<uint8_t, kHeaderSize>;

inline std::array<uint8_t, 32> Sha256(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::vector<uint8_t> in(a.begin(), a.end());
  in.insert(in.end(), b.begin(), b.end());
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha256(), nullptr), 1);
  return out;
}

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A client of the service behind a proxy with a secret: its keys are SHA-256(key || secret) of
// the header it drew. Returns the header as sent, and leaves its two streams for the test.
struct SecretClient {
  Header wire{};
  std::shared_ptr<crypto::StreamCipher> encrypt;
  std::shared_ptr<crypto::StreamCipher> decrypt;

  SecretClient(std::string_view secret, int16_t dc, const ConnectionType& type) {
    Header h{};
    GenerateRandomBytes(h, type);
    h[60] = static_cast<uint8_t>(static_cast<uint16_t>(dc));
    h[61] = static_cast<uint8_t>(static_cast<uint16_t>(dc) >> 8);
    std::array<uint8_t, 48> reversed{};
    std::reverse_copy(h.begin() + 8, h.begin() + 56, reversed.begin());
    encrypt = crypto::NewAesCTRStream(Sha256(std::span(h).subspan(8, 32), Bytes(secret)),
                                      std::span(h).subspan(40, 16));
    decrypt = crypto::NewAesCTRStream(Sha256(std::span(reversed).first(32), Bytes(secret)),
                                      std::span(reversed).subspan(32, 16));
    Header sealed{};
    encrypt->XORKeyStream(sealed, h);
    wire = h;
    std::copy(sealed.begin() + 56, sealed.end(), wire.begin() + 56);
  }
};

}  // namespace norrix::proxy::mtproto::testing
