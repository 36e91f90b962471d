/*
 * Checks the key derivations and the ciphers against fixed byte vectors, then the edges:
 * unsupported types, datagrams that are too short or too full, and account equality. Accounts are
 * made through AsAccount, so the datagram vectors also depend on the password derivation being
 * right. Each vector is decoded and then encoded again with the same IV, which pins the wire
 * format in both directions. Stream readers and writers are not exercised here.
 */
#include "core/proxy/shadowsocks/account.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/crypto/cipher.h"
#include "core/common/testing/hex.h"

namespace norrix::proxy::shadowsocks {
namespace {

using ::norrix::testing::Hex;
using ::norrix::testing::Unhex;

constexpr std::string_view kPassword = "barfoo!";
// The plaintext of every datagram vector: the address header of 127.0.0.1:80 and a payload.
constexpr std::string_view kPlainHex =
    "017f0000010050"
    "68656c6c6f2c20736861646f77736f636b73";

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Returns nullptr after recording a failure. Callers dereference the result without a check, so
// this helper suits only types that NewCipher accepts; the test of unsupported types calls
// AsAccount itself.
std::shared_ptr<const MemoryAccount> Account(CipherType type, std::string_view password = kPassword,
                                             OneTimeAuth ota = AccountMessage::Auto) {
  AccountMessage msg;
  msg.set_password(std::string(password));
  msg.set_cipher_type(type);
  msg.set_ota(ota);
  Result<std::shared_ptr<const MemoryAccount>> account = AsAccount(msg);
  EXPECT_TRUE(account.has_value());
  return account ? *account : nullptr;
}

// The result of Write is not looked at, so the bytes must fit in one buffer; the largest input
// here is buf::kSize - 8.
buf::Buffer BufferOf(const std::vector<uint8_t>& bytes) {
  buf::Buffer b = buf::New();
  b.Write(bytes);
  return b;
}

// The 16-byte key is the first half of the 32-byte one for the same password, because later blocks
// are appended and leave earlier ones unchanged.
TEST(PasswordToCipherKeyTest, EVPBytesToKeyWithMD5) {
  struct Case {
    std::string_view password;
    int32_t size;
    std::string want;
  } cases[] = {
      {kPassword, 16, "b3e4a3980628467954a8c3480ce313dc"},
      {kPassword, 32, "b3af27972f87db8e48a78a7465ca9c8cf8ddf0b08bd9c594769def6b535352ac"},
      // The empty password still gives a whole key; size 0 (NONE) still makes the first block.
      {"", 32, "d41d8cd98f00b204e9800998ecf8427e59adb24ef3cdbe0297f05b395827453f"},
      {"", 0, "d41d8cd98f00b204e9800998ecf8427e"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(PasswordToCipherKey(Bytes(c.password), c.size)), c.want) << c.size;
  }
}

// The 42 bytes of output need three SHA-1 blocks, 20 + 20 + 2, so the case covers both chaining
// between blocks and a cut last block.
TEST(HkdfSha1Test, Rfc5869Case4) {
  std::vector<uint8_t> ikm(11, 0x0b);
  std::vector<uint8_t> salt = Unhex("000102030405060708090a0b0c");
  std::vector<uint8_t> info = Unhex("f0f1f2f3f4f5f6f7f8f9");
  std::vector<uint8_t> okm(42);
  HkdfSha1(ikm, salt, info, okm);
  EXPECT_EQ(Hex(okm),
            "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f8"
            "96");
}

TEST(CipherTest, TableAndDatagramVectors) {
  // Datagrams made by an independent implementation: IV 01 02 03 ..., password "barfoo!".
  struct Case {
    CipherType type;
    // The key and iv members are sizes in bytes. The datagram is the whole wire form in hex, IV
    // included.
    int32_t key;
    int32_t iv;
    bool aead;
    std::string datagram;
  } cases[] = {
      {CipherType::AES_128_CFB, 16, 16, false,
       "0102030405060708090a0b0c0d0e0f108d09970ef73e8309b0e994c4176a5a36b55a87863b3505a253"},
      {CipherType::AES_256_CFB, 32, 16, false,
       "0102030405060708090a0b0c0d0e0f101f7157b224f70c70eb7ba15c8f20c7441ecbc19cb9d709777d"},
      {CipherType::CHACHA20, 32, 8, false,
       "01020304050607083cde98bb4c9ddb4be81c83ae424f450558cdc9d29e0ad22046"},
      {CipherType::CHACHA20_IETF, 32, 12, false,
       "0102030405060708090a0b0c91a2a52fdf7250b60968bb08b90ee39c4d7098adcc01079995"},
      {CipherType::AES_128_GCM, 16, 16, true,
       "0102030405060708090a0b0c0d0e0f102d3db76f1f9454c2ddc4778c7f7a4844e9a00b0d63ac6750989f88"
       "26cbe7da151aaecb3b545c7bb902"},
      {CipherType::AES_256_GCM, 32, 32, true,
       "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20ab17cdb345187e89e9bec6"
       "fa01eb20b8c03419e2f233f4ec8fef61169029eed3ad7d19cfbde01bafe5"},
      {CipherType::CHACHA20_POLY1305, 32, 32, true,
       "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202237c7b56e8906d6be794b"
       "9724babc394afaa5a2ce12c51a7471b091767370435950fec2b618948f0e"},
      {CipherType::NONE, 0, 0, true, std::string(kPlainHex)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(CipherType_Name(c.type));
    auto account = Account(c.type);
    const Cipher& cipher = account->GetCipher();
    EXPECT_EQ(cipher.KeySize(), c.key);
    EXPECT_EQ(cipher.IVSize(), c.iv);
    EXPECT_EQ(cipher.IsAEAD(), c.aead);

    std::vector<uint8_t> wire = Unhex(c.datagram);
    buf::Buffer in = BufferOf(wire);
    // An Error tests true when it holds a failure, so ASSERT_FALSE demands success. For
    // AES-128-CFB the 41 wire bytes lose their 16-byte IV and leave the 25 of kPlainHex.
    ASSERT_FALSE(cipher.DecodePacket(account->Key(), in));
    EXPECT_EQ(Hex(in.Bytes()), kPlainHex);

    // EncodePacket expects the IV to be in place already, so it is copied from the vector. With
    // the same key and IV the encoding is deterministic and can be compared byte for byte.
    std::vector<uint8_t> plain(wire.begin(), wire.begin() + c.iv);
    std::vector<uint8_t> body = Unhex(kPlainHex);
    plain.insert(plain.end(), body.begin(), body.end());
    buf::Buffer out = BufferOf(plain);
    ASSERT_FALSE(cipher.EncodePacket(account->Key(), out));
    EXPECT_EQ(Hex(out.Bytes()), c.datagram);

    // NONE has to stay out of this part: it reports IsAEAD but has no tag, so it would accept the
    // changed datagram where the AEAD branch expects an error.
    if (c.iv > 0) {
      // Any changed byte after the IV: an AEAD refuses the datagram, a stream cipher garbles it.
      wire.back() ^= 0x01;
      buf::Buffer forged = BufferOf(wire);
      Error err = cipher.DecodePacket(account->Key(), forged);
      // The flipped byte is the last of the tag for an AEAD and the last of the payload for a
      // stream cipher, which has no means to notice it.
      if (c.aead) {
        EXPECT_EQ(err, crypto::AuthenticationFailedError());
      } else {
        EXPECT_FALSE(err);
        EXPECT_NE(Hex(forged.Bytes()), kPlainHex);
      }
    }
  }
}

TEST(CipherTest, UnsupportedTypesFailTheAccount) {
  // All three values reach the default case of NewCipher. The expected text also pins the order of
  // the chain: the account's message first, its cause after it.
  for (int type : {0, 9, 1000}) {
    AccountMessage msg;
    msg.set_password("x");
    msg.set_cipher_type(static_cast<CipherType>(type));
    Result<std::shared_ptr<const MemoryAccount>> account = AsAccount(msg);
    ASSERT_FALSE(account.has_value()) << type;
    EXPECT_EQ(account.error().String(),
              "norrix/core/proxy/shadowsocks: failed to get cipher > "
              "norrix/core/proxy/shadowsocks: Unsupported cipher.");
  }
}

TEST(CipherTest, ShortDatagrams) {
  auto cfb = Account(CipherType::AES_128_CFB);
  // Sixteen bytes are an IV without a body, which is refused with the buffer left alone; one byte
  // more is enough to decode, leaving a single byte.
  buf::Buffer sixteen = BufferOf(std::vector<uint8_t>(16, 7));
  Error err = cfb->GetCipher().DecodePacket(cfb->Key(), sixteen);
  EXPECT_EQ(err.String(), "norrix/core/proxy/shadowsocks: insufficient data: 16");
  EXPECT_EQ(sixteen.Len(), 16);
  buf::Buffer seventeen = BufferOf(std::vector<uint8_t>(17, 7));
  EXPECT_FALSE(cfb->GetCipher().DecodePacket(cfb->Key(), seventeen));
  EXPECT_EQ(seventeen.Len(), 1);

  // An AEAD datagram of the salt alone: the salt and a tag, opened to nothing.
  auto gcm = Account(CipherType::AES_256_GCM);
  buf::Buffer salt = BufferOf(std::vector<uint8_t>(32, 9));
  ASSERT_FALSE(gcm->GetCipher().EncodePacket(gcm->Key(), salt));
  EXPECT_EQ(salt.Len(), 32 + 16);
  // The 48 bytes are longer than the 32-byte salt, so they pass the length check; the tag opens to
  // 0 bytes and the range becomes 32 to 32.
  ASSERT_FALSE(gcm->GetCipher().DecodePacket(gcm->Key(), salt));
  EXPECT_TRUE(salt.IsEmpty());

  // A buffer with no room for the tag fails instead of writing past it.
  buf::Buffer full = BufferOf(std::vector<uint8_t>(buf::kSize - 8, 1));
  // The tag would bring the length to buf::kSize - 8 + 16, which is 8 bytes over the limit.
  EXPECT_TRUE(gcm->GetCipher().EncodePacket(gcm->Key(), full));
}

TEST(MemoryAccountTest, EqualsComparesKeysOnly) {
  // These ciphers want 32-byte keys from the same password, so they compare equal whatever the
  // cipher or mode. AES-128-GCM has a 16-byte key and already differs in size.
  auto cfb256 = Account(CipherType::AES_256_CFB);
  EXPECT_TRUE(cfb256->Equals(*Account(CipherType::CHACHA20_POLY1305)));
  EXPECT_TRUE(cfb256->Equals(*Account(CipherType::CHACHA20, kPassword, AccountMessage::Enabled)));
  EXPECT_FALSE(cfb256->Equals(*Account(CipherType::AES_128_GCM)));
  EXPECT_FALSE(cfb256->Equals(*Account(CipherType::AES_256_CFB, "barfoo?")));
  auto none = Account(CipherType::NONE);
  // NONE asks for 0 bytes but still gets the first MD5 block.
  EXPECT_EQ(none->Key().size(), 16U);
}

}  // namespace
}  // namespace norrix::proxy::shadowsocks
