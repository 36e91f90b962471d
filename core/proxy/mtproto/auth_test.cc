/*
 * Checks header drawing, key derivation and opening against a client that mixes in a secret, and
 * the comparison of accounts. Most cases build a client's wire header, open it through the Open
 * helper and look at the type, index or error text. The rest call the key and drawing functions
 * directly, where no secret is involved or its effect is the thing tested.
 */
#include "core/proxy/mtproto/auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/common/crypto/aes.h"
#include "core/proxy/mtproto/testing.h"

namespace norrix::proxy::mtproto {
namespace {

using testing::Bytes;
using testing::Header;
using testing::SecretClient;
using testing::Sha256;

// Turns string secrets into the byte spans OpenHeader wants. The spans only point at the callers'
// literals, and the vector holding them lives until the call returns.
Result<OpenedHeader> Open(const Header& wire, std::vector<std::string_view> secrets) {
  std::vector<std::span<const uint8_t>> spans;
  for (std::string_view s : secrets) spans.push_back(Bytes(s));
  return OpenHeader(wire, spans);
}

TEST(AuthenticationTest, ServerAndSecretClientAgreeBothWays) {
  // Number 2 in the header means index 1, the second table entry, as the expectations below spell
  // out.
  SecretClient client("0123456789abcdef", 2, kIntermediate);
  Result<OpenedHeader> opened = Open(client.wire, {"0123456789abcdef"});
  ASSERT_TRUE(opened.has_value()) << opened.error().String();
  EXPECT_EQ(opened->info.type, kIntermediate);
  EXPECT_EQ(opened->info.datacenter, 1);
  EXPECT_EQ(DataCenters()[opened->info.datacenter].String(), "149.154.167.51");

  // Client data continues at key-stream byte 64 on both sides.
  std::string up = "ping through the proxy";
  std::vector<uint8_t> buf(up.begin(), up.end());
  // Encrypted and decrypted in the same buffer. The text comes back only if both streams stand at
  // the same offset, so this also proves that opening consumed exactly 64 bytes.
  client.encrypt->XORKeyStream(buf, buf);
  opened->decrypt->XORKeyStream(buf, buf);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), up);
  // The server's answer starts at byte 0 of its own stream.
  auto server_encrypt =
      crypto::NewAesCTRStream(opened->auth->encoding_key, opened->auth->encoding_nonce);
  server_encrypt->XORKeyStream(buf, buf);
  client.decrypt->XORKeyStream(buf, buf);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), up);
}

TEST(AuthenticationTest, SecretsDecide) {
  SecretClient client("second", 1, kAbridged);
  // Raw (unmixed) keys, a wrong secret, or no matching user: the type comes out random.
  Result<OpenedHeader> wrong = Open(client.wire, {"first"});
  ASSERT_FALSE(wrong.has_value());
  // A search from the end limited to position 0 is a prefix test. The four numbers behind the
  // bracket vary with the random header, so they are left out.
  EXPECT_EQ(
      wrong.error().String().rfind("norrix/core/proxy/mtproto: invalid connection type: [", 0), 0U);
  // Every configured user is tried, in order.
  Result<OpenedHeader> opened = Open(client.wire, {"first", "second"});
  ASSERT_TRUE(opened.has_value());
  // Index 1 shows that the failure of the first secret did not end the search.
  EXPECT_EQ(opened->secret_index, 1U);
}

TEST(AuthenticationTest, EmptySecretHashesTheKeys) {
  Header h{};
  GenerateRandomBytes(h, kAbridged);
  std::unique_ptr<Authentication> a = ServerAuthentication(h);
  // Copied before ApplySecret overwrites the key, as the expected hash needs the raw bytes.
  std::array<uint8_t, 32> raw = a->decoding_key;
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), h.begin() + 8));
  a->ApplySecret({});
  EXPECT_EQ(a->decoding_key, Sha256(raw, {}));
}

// No secret is applied on either side here, so the keys must match byte for byte, crosswise: one
// side's encoding is the other's decoding.
TEST(AuthenticationTest, ClientAndServerKeysMirror) {
  std::unique_ptr<Authentication> client = NewAuthentication(kAbridged);
  std::unique_ptr<Authentication> server = ServerAuthentication(client->header);
  EXPECT_EQ(client->encoding_key, server->decoding_key);
  EXPECT_EQ(client->encoding_nonce, server->decoding_nonce);
  EXPECT_EQ(client->decoding_key, server->encoding_key);
  EXPECT_EQ(client->decoding_nonce, server->encoding_nonce);
}

// Covers both signs and both edges of the table: 5 and -5 give the last index, 4, while 6 and -6
// give 5 and fail. Zero wraps to 65535, and -32768 checks that its magnitude survives negation.
// The last row has a good datacenter, so only its type can be refused; 0xDD prints as 221.
TEST(AuthenticationTest, DatacentersAndConnectionTypes) {
  struct Case {
    int16_t number;
    ConnectionType type;
    std::string error;  // empty: accepted
    uint16_t index = 0;
  } cases[] = {
      {1, kAbridged, "", 0},
      {-1, kAbridged, "", 0},
      {5, kIntermediate, "", 4},
      {-5, kAbridged, "", 4},
      {-2, kAbridged, "", 1},
      {0, kAbridged, "invalid datacenter id: 65535"},
      {6, kAbridged, "invalid datacenter id: 5"},
      {-6, kAbridged, "invalid datacenter id: 5"},
      {-32768, kAbridged, "invalid datacenter id: 32767"},
      {1, {0xDD, 0xDD, 0xDD, 0xDD}, "invalid connection type: [221 221 221 221]"},
  };
  for (const Case& c : cases) {
    SecretClient client("s", c.number, c.type);
    Result<OpenedHeader> opened = Open(client.wire, {"s"});
    if (c.error.empty()) {
      ASSERT_TRUE(opened.has_value()) << c.number << ": " << opened.error().String();
      EXPECT_EQ(opened->info.datacenter, c.index) << c.number;
    } else {
      ASSERT_FALSE(opened.has_value()) << c.number;
      EXPECT_EQ(opened.error().String(), "norrix/core/proxy/mtproto: " + c.error);
    }
  }
}

TEST(AuthenticationTest, DrawnHeadersAvoidOtherProtocols) {
  // One draw in 256 starts with 0xEF, so about eight of 2000 would do so without the redraw.
  for (int i = 0; i < 2000; ++i) {
    Header h{};
    GenerateRandomBytes(h, kIntermediate);
    ASSERT_NE(h[0], 0xEF);
    const std::string start(h.begin(), h.begin() + 4);
    for (const char* bad : {"HEAD", "POST", "GET ", "OPTI", "\xEE\xEE\xEE\xEE"}) {
      ASSERT_NE(start, bad);
    }
    ASSERT_FALSE(h[4] == 0 && h[5] == 0 && h[6] == 0 && h[7] == 0);
    // The type must be in place after all redraws, as it overwrites random bytes.
    ASSERT_TRUE(std::equal(kIntermediate.begin(), kIntermediate.end(), h.begin() + 56));
  }
}

TEST(AccountTest, EqualsComparesSecretBytes) {
  // The explicit lengths fix the number of bytes compared: the second case below differs in size
  // alone, the third only in its last byte.
  Account a(std::string("\x01\x02\x03", 3));
  EXPECT_TRUE(a.Equals(Account(std::string("\x01\x02\x03", 3))));
  EXPECT_FALSE(a.Equals(Account(std::string("\x01\x02", 2))));
  EXPECT_FALSE(a.Equals(Account(std::string("\x01\x02\x04", 3))));
  struct Other final : protocol::Account {
    bool Equals(const protocol::Account&) const override { return false; }
  };
  // Another account class fails the dynamic_cast and so is unequal, whatever it holds.
  EXPECT_FALSE(a.Equals(Other()));
}

}  // namespace
}  // namespace norrix::proxy::mtproto
