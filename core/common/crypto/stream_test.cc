/*
 * Checks the AES-CFB, AES-CTR and ChaCha20 streams against published vectors and against each
 * other. A stream keeps its position between calls, so a helper pushes one message through a fresh
 * stream in uneven pieces, and the joined output must equal that of a single call. A table of
 * cases pairs a stream factory with key, IV, input and expected bytes, and one test runs each case
 * through several splits. The remaining tests cover buffers of different lengths, counter carries
 * past 32 and 64 bits, and misuse that must end the process.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/common/crypto/aes.h"
#include "core/common/crypto/chacha20.h"
#include "core/common/crypto/evp_cipher.h"
#include "core/common/testing/hex.h"

namespace norrix::crypto {
namespace {

using norrix::testing::Unhex;

using Factory = std::function<std::unique_ptr<StreamCipher>(std::span<const uint8_t>,
                                                            std::span<const uint8_t>)>;

// Runs src through a fresh stream in pieces of the given sizes (the last piece takes the rest),
// in place.
std::vector<uint8_t> RunInPieces(const Factory& make, const std::vector<uint8_t>& key,
                                 const std::vector<uint8_t>& iv, std::vector<uint8_t> data,
                                 std::vector<size_t> pieces) {
  // Each run starts from the IV. Reusing a stream would carry the key-stream position, and for CFB
  // the feedback, over from the run before.
  auto stream = make(key, iv);
  size_t off = 0;
  for (size_t p : pieces) {
    // The clamp lets one list of pieces serve data of any length: one byte with pieces {5, 5}
    // gives steps of 1 and 0. It also keeps off at or below data.size(), so the unsigned
    // subtraction can't wrap.
    p = std::min(p, data.size() - off);
    std::span<uint8_t> part(data.data() + off, p);
    stream->XORKeyStream(part, part);
    off += p;
  }
  // This is empty when the pieces already used up the data, so a stream must accept a zero-length
  // call.
  std::span<uint8_t> rest(data.data() + off, data.size() - off);
  stream->XORKeyStream(rest, rest);
  return data;
}

// NIST SP 800-38A, appendix F: the four-block example plaintext.
const char kSp800Plain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char kAes128Key[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kAes256Key[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char kCfbIV[] = "000102030405060708090a0b0c0d0e0f";
const char kCtrIV[] = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// RFC 8439 section 2.4.2.
const char kSunscreen[] =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";
const char kSunscreenCipher[] =
    "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
    "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
    "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
    "5af90bbf74a35be6b40b8eedf2785e42874d";

// One known-answer case. The key and IV are hex text decoded by the test, while in and want are
// raw bytes of equal length.
struct VectorCase {
  const char* name;
  Factory make;
  std::string key, iv;
  std::vector<uint8_t> in;
  std::vector<uint8_t> want;
  size_t skip = 0;  // key-stream bytes used up before `in` (a vector that starts at block 1)
};

std::vector<VectorCase> Vectors() {
  const auto plain = Unhex(kSp800Plain);
  // The array ends in a NUL that isn't part of the message; the -1 leaves the 114 bytes that the
  // expected ciphertext also has.
  const auto sun = std::vector<uint8_t>(kSunscreen, kSunscreen + sizeof(kSunscreen) - 1);
  const auto cfb128 = Unhex(
      "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
      "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6");
  const auto cfb256 = Unhex(
      "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
      "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471");
  const auto ctr128 = Unhex(
      "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
      "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
  const auto ctr256 = Unhex(
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
      "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
  // RFC 8439 A.1 test vector 1: all-zero key and nonce, block counter 0.
  const auto zero_block = Unhex(
      "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
      "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
  const std::string key32 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  // CTR uses one factory in both directions because XOR with the same key stream undoes itself.
  // CFB needs two: the next key-stream block comes from the ciphertext, which is the output when
  // encrypting but the input when decrypting.
  return {
      {"CFB128-AES128.Encrypt", NewAesEncryptionStream, kAes128Key, kCfbIV, plain, cfb128},
      {"CFB128-AES128.Decrypt", NewAesDecryptionStream, kAes128Key, kCfbIV, cfb128, plain},
      {"CFB128-AES256.Encrypt", NewAesEncryptionStream, kAes256Key, kCfbIV, plain, cfb256},
      {"CFB128-AES256.Decrypt", NewAesDecryptionStream, kAes256Key, kCfbIV, cfb256, plain},
      {"CTR-AES128.Encrypt", NewAesCTRStream, kAes128Key, kCtrIV, plain, ctr128},
      {"CTR-AES128.Decrypt", NewAesCTRStream, kAes128Key, kCtrIV, ctr128, plain},
      {"CTR-AES256.Encrypt", NewAesCTRStream, kAes256Key, kCtrIV, plain, ctr256},
      {"ChaCha20.Nonce12.Zero", NewChaCha20Stream, std::string(64, '0'), std::string(24, '0'),
       std::vector<uint8_t>(64), zero_block},
      {"ChaCha20.Nonce8.Zero", NewChaCha20Stream, std::string(64, '0'), std::string(16, '0'),
       std::vector<uint8_t>(64), zero_block},
      {"ChaCha20.Nonce12.Sunscreen", NewChaCha20Stream, key32, "000000000000004a00000000", sun,
       Unhex(kSunscreenCipher), 64},
      // The same state words through the 8-byte form: word 13 is 0, words 14-15 the nonce.
      {"ChaCha20.Nonce8.Sunscreen", NewChaCha20Stream, key32, "0000004a00000000", sun,
       Unhex(kSunscreenCipher), 64},
  };
}

TEST(StreamCipherTest, PublishedVectorsInAnySplit) {
  // The empty list sends everything in one call. {15, 1, 17} stops one byte short of an AES block,
  // completes it, then runs through the next block to offset 33. {16, 16} stays on AES block
  // edges, and {63, 2} crosses the 64-byte ChaCha20 block edge.
  const std::vector<std::vector<size_t>> splits = {{}, {1}, {15, 1, 17}, {16, 16}, {63, 2}};
  for (const auto& c : Vectors()) {
    for (const auto& split : splits) {
      // Zeros stand in front of the input to use up the skipped key stream.
      std::vector<uint8_t> data(c.skip, 0);
      data.insert(data.end(), c.in.begin(), c.in.end());
      std::vector<size_t> pieces = split;
      // The skipped bytes go in as a piece of their own, so the split still counts from the start
      // of the real input: {63, 2} becomes {64, 63, 2}.
      if (c.skip > 0) pieces.insert(pieces.begin(), c.skip);
      auto out = RunInPieces(c.make, Unhex(c.key), Unhex(c.iv), data, pieces);
      // The output for the leading zeros is bare key stream, which want doesn't contain.
      out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(c.skip));
      EXPECT_EQ(out, c.want) << c.name << " split of " << split.size();
    }
  }
}

TEST(StreamCipherTest, SeparateOutputLeavesSourceAlone) {
  const auto key = Unhex(kAes128Key);
  const auto iv = Unhex(kCfbIV);
  const auto plain = Unhex(kSp800Plain);
  // The output is three bytes longer than the source, and the 0xee fill reveals a write beyond the
  // 64 bytes due.
  std::vector<uint8_t> out(plain.size() + 3, 0xee);
  NewAesEncryptionStream(key, iv)->XORKeyStream(out, plain);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 16),
            Unhex("3b3fd92eb72dad20333449f8e83cfb4a"));
  EXPECT_EQ(out[plain.size()], 0xee);  // nothing written past the source's length
  EXPECT_EQ(plain, Unhex(kSp800Plain));
}

TEST(StreamCipherTest, CfbRoundTripAnyLength) {
  const auto key = Unhex(kAes256Key);
  const auto iv = Unhex(kCfbIV);
  std::vector<uint8_t> data(1000);
  // The cast keeps the low eight bits, so i = 37 gives 259 - 256 = 3.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // The lengths cover empty input, both sides of a 16-byte block edge, one byte past two blocks,
  // and a long run that is mostly handled by the final call.
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 33u, 1000u}) {
    std::vector<uint8_t> plain(data.begin(), data.begin() + static_cast<ptrdiff_t>(len));
    // Encrypt in 5-byte pieces, decrypt in 7-byte pieces: the feedback must not care.
    auto sealed = RunInPieces(NewAesEncryptionStream, key, iv, plain, {5, 5, 5, 5, 5, 5});
    // Empty output equals its input, and a very short ciphertext can match its plaintext by
    // chance, so a difference is demanded only from a full block on.
    if (len >= 16) EXPECT_NE(sealed, plain);
    auto opened = RunInPieces(NewAesDecryptionStream, key, iv, sealed, {7, 7, 7, 7, 7});
    EXPECT_EQ(opened, plain) << len;
  }
}

TEST(StreamCipherTest, CtrCounterIsOne128BitNumber) {
  const auto key = Unhex(kAes128Key);
  // XOR with zeros leaves the key stream itself, here two blocks of it.
  const std::vector<uint8_t> zeros(32);
  // The block after counter C uses counter C + 1 with carries through all 16 bytes, so the second
  // key-stream block of a stream starting at `from` is the first block of one starting at `next`.
  const struct {
    const char* from;
    const char* next;
  } cases[] = {
      {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
      {"0000000000000000ffffffffffffffff", "00000000000000010000000000000000"},
      {"000000000000000000000000ffffffff", "00000000000000000000000100000000"},
  };
  // The three starts make the carry wrap the whole number, pass between the 64-bit halves, and
  // leave the low 32 bits. A counter narrower than 128 bits would fail at least one of them.
  for (const auto& c : cases) {
    auto a = RunInPieces(NewAesCTRStream, key, Unhex(c.from), zeros, {});
    auto b = RunInPieces(NewAesCTRStream, key, Unhex(c.next), zeros, {});
    // The range from a is 16 bytes long, so only the first block of b is compared.
    EXPECT_TRUE(std::equal(a.begin() + 16, a.end(), b.begin())) << c.from;
  }
}

TEST(StreamCipherTest, ChaCha20EightByteNonceHasA64BitCounter) {
  // Past block 2^32 - 1 the 8-byte form goes on with the counter's high word (state word 13)
  // instead of repeating block 0. Started at the last low-word value, block 1 of the stream must be
  // block 0 of counter 2^32, which the 12-byte form reaches with word 13 (its first nonce word) 1.
  const auto key = Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // The cipher is used directly because the nonce-only factory starts at block 0, and reaching the
  // last low-word value from there would take almost 256 GiB of data.
  const EVP_CIPHER* chacha = internal::FetchCipher("ChaCha20");
  // The 16 bytes fill state words 12 to 15: low counter word, high counter word, then the 8-byte
  // nonce.
  const auto last_low = Unhex(
      "ffffffff"
      "00000000"
      "0102030405060708");
  auto stream = internal::NewEvpStream(chacha, key, last_low, true);
  // The first 64 bytes belong to counter 2^32 - 1 and the next 64 to counter 2^32.
  std::vector<uint8_t> two_blocks(128);
  stream->XORKeyStream(two_blocks, two_blocks);

  std::vector<uint8_t> want(64);
  NewChaCha20Stream(key, Unhex("01000000"
                               "0102030405060708"))
      ->XORKeyStream(want, want);
  EXPECT_TRUE(std::equal(two_blocks.begin() + 64, two_blocks.end(), want.begin()));

  // Block 0 of the same nonce is what a counter wrapping at 32 bits would produce again, so the
  // second block must differ from it.
  std::vector<uint8_t> block0(64);
  NewChaCha20Stream(key, Unhex("0102030405060708"))->XORKeyStream(block0, block0);
  EXPECT_FALSE(std::equal(two_blocks.begin() + 64, two_blocks.end(), block0.begin()));
}

TEST(StreamCipherDeathTest, MisuseStopsTheProgram) {
  const std::vector<uint8_t> key32(32), key15(15), iv16(16), iv12(12);
  // Ten bytes fit neither the 8-byte nor the 12-byte nonce form.
  EXPECT_DEATH(NewChaCha20Stream(key32, std::vector<uint8_t>(10)), "bad nonce length");
  EXPECT_DEATH(NewChaCha20Stream(std::vector<uint8_t>(31), iv12), "");
  EXPECT_DEATH(NewAesEncryptionStream(key15, iv16), "");
  EXPECT_DEATH(NewAesCTRStream(key32, iv12), "");
  // The destination is one byte shorter than the source. A longer one is accepted, as the
  // separate-output test shows.
  EXPECT_DEATH(
      {
        std::vector<uint8_t> src(10);
        std::vector<uint8_t> dst(9);
        NewAesCTRStream(key32, iv16)->XORKeyStream(dst, src);
      },
      "");
}

}  // namespace
}  // namespace norrix::crypto
