#include "core/common/protocol/id.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "core/common/testing/hex.h"

namespace norrix::protocol {
namespace {

using ::norrix::testing::Hex;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

uuid::UUID Counting() {
  std::array<uint8_t, 16> b;
  std::iota(b.begin(), b.end(), 0);
  return uuid::UUID(b);
}

// Golden values: every peer must derive exactly these from the UUID 00010203-...-0e0f, so a
// change of a derivation text or of the chaining breaks interoperation and this test.
TEST(IDTest, CommandKeyAndAlternateChainAreFixed) {
  ID primary = NewID(Counting());
  EXPECT_EQ(Hex(primary.CmdKey()), "c3f016872347d0d1d5d4db060596857a");
  EXPECT_EQ(primary.String(), "00010203-0405-0607-0809-0a0b0c0d0e0f");

  const struct {
    const char* uuid;
    const char* cmd_key;
  } want[] = {
      {"9b122e3dc6bdfb8bf7ca1acd918f40c3", "6899bea34fd50caf64b85dd63e526f96"},
      {"e5aac229a70c8115bf596b6fa7de5696", "ba0edb597e44b94336d764f9f88d326b"},
      {"0fc2c6e2463d19b3bd25a683469c4d29", "3811803cb235a066b9cbe62c618e87b4"},
  };
  auto alters = NewAlterIDs(primary, 3);
  ASSERT_EQ(alters.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Hex(alters[i].Bytes()), want[i].uuid) << i;
    EXPECT_EQ(Hex(alters[i].CmdKey()), want[i].cmd_key) << i;
    EXPECT_FALSE(alters[i].Equals(primary));
  }

  // A longer chain starts with the same IDs.
  auto five = NewAlterIDs(primary, 5);
  ASSERT_EQ(five.size(), 5u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(five[i].Equals(alters[i])) << i;
  EXPECT_FALSE(five[3].Equals(five[4]));
  EXPECT_TRUE(NewAlterIDs(primary, 0).empty());
}

TEST(IDTest, EqualityIsByUUID) {
  uuid::UUID u = uuid::New();
  ID a = NewID(u);
  ID b = NewID(u);
  EXPECT_TRUE(a.Equals(b));
  EXPECT_EQ(a.CmdKey(), b.CmdKey());
  EXPECT_EQ(a.UUID(), u);
  EXPECT_EQ(a.Bytes().data(), a.Bytes().data());  // a view of the ID's own bytes
  ID c = NewID(uuid::New());
  EXPECT_FALSE(a.Equals(c));
  EXPECT_NE(a.CmdKey(), c.CmdKey());
}

TEST(IDTest, DefaultIDHashIsHmacMd5) {
  // RFC 2202 test cases 1, 2, 3 and 6, and an empty message under a 16-byte key.
  struct Case {
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    const char* want;
  };
  const Case cases[] = {
      {std::vector<uint8_t>(16, 0x0b), Bytes("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
      {Bytes("Jefe"), Bytes("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
      {std::vector<uint8_t>(16, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "56be34521d144c88dbb8c733f0e8b3f6"},
      {std::vector<uint8_t>(80, 0xaa),
       Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {Bytes(std::string_view("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f",
                              16)),
       {},
       "c91e40247251f39bdfe6a7b72a5857f9"},
  };
  for (const auto& c : cases) {
    auto h = DefaultIDHash(c.key);
    // Written in two pieces, summed twice: each Sum starts afresh under the same key.
    for (int round = 0; round < 2; ++round) {
      const size_t half = c.data.size() / 2;
      h->Write(std::span(c.data).first(half));
      h->Write(std::span(c.data).subspan(half));
      EXPECT_EQ(Hex(h->Sum()), c.want) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace norrix::protocol
