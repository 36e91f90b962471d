/*
 * Pins the checksum, the key and IV derivations and the chunk nonces to fixed values, so that a
 * change of byte order or layout shows up.
 */
#include "core/proxy/quorm/encoding/auth.h"

#include <gtest/gtest.h>

#include <numeric>

#include "core/proxy/quorm/testing/hex.h"

namespace norrix::proxy::quorm::encoding {
namespace {

using testing::Bytes;
using testing::Hex;

TEST(QuormAuthTest, FnvOneAVectors) {
  // Published FNV-1a 32-bit values.
  EXPECT_EQ(Authenticate({}), 0x811c9dc5u);
  EXPECT_EQ(Authenticate(Bytes("a")), 0xe40c292cu);
  EXPECT_EQ(Authenticate(Bytes("foobar")), 0xbf9cf968u);
}

TEST(QuormAuthTest, KeyDerivations) {
  EXPECT_EQ(Hex(Md5({})), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Hex(HashTimestamp(1700000000)), "7a29d7bdc972aaefb1f54e5205589e78");
  std::array<uint8_t, 16> key;
  std::iota(key.begin(), key.end(), 0);
  EXPECT_EQ(Hex(GenerateChacha20Poly1305Key(key)),
            "1ac1ef01e96caf1be0d329331a4fc2a8e0542db5418c43d256a6a643afa553fe");
}

TEST(QuormAuthTest, ChunkNonceCountsInTheFirstTwoBytesAndWraps) {
  std::array<uint8_t, 16> iv;
  // The bytes a0 to af all differ, so the expected hex shows which ones survive: the counter takes
  // the place of a0 and a1.
  std::iota(iv.begin(), iv.end(), 0xa0);
  auto gen = GenerateChunkNonce(iv, 12);
  EXPECT_EQ(Hex(gen()), "0000a2a3a4a5a6a7a8a9aaab");
  EXPECT_EQ(Hex(gen()), "0001a2a3a4a5a6a7a8a9aaab");
  // Two calls are done; 65533 more use up the counters 2 to 65534, so the next call gives ffff and
  // the one after it wraps.
  for (int i = 2; i < 65535; ++i) gen();
  EXPECT_EQ(Hex(gen()), "ffffa2a3a4a5a6a7a8a9aaab");
  EXPECT_EQ(Hex(gen()), "0000a2a3a4a5a6a7a8a9aaab");
  // The caller's IV is not touched.
  EXPECT_EQ(iv[0], 0xa0);
}

}  // namespace
}  // namespace norrix::proxy::quorm::encoding
