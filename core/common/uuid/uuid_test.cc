#include "core/common/uuid/uuid.h"

#include <gtest/gtest.h>

#include <numeric>

namespace norrix::uuid {
namespace {

UUID Counting() {
  std::array<uint8_t, UUID::kSize> b;
  std::iota(b.begin(), b.end(), 0);
  return UUID(b);
}

TEST(UUIDTest, StringGroupsBytesInOrder) {
  EXPECT_EQ(Counting().String(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  std::array<uint8_t, UUID::kSize> high;
  high.fill(0xab);
  EXPECT_EQ(UUID(high).String(), "abababab-abab-abab-abab-abababababab");
}

TEST(UUIDTest, ParseStringAcceptsDashVariantsAndCase) {
  const char* accepted[] = {
      "00010203-0405-0607-0809-0a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f",
      "00010203-0405-0607-0809-0A0B0C0D0E0F", "-00010203-04050607-0809-0a0b0c0d0e0f",
      "000102030405-0607-08090a0b0c0d0e0f",   "00010203-0405-0607-0809-0a0b0c0d0e0f and more",
  };
  for (const char* text : accepted) {
    auto got = ParseString(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().String();
    EXPECT_EQ(*got, Counting()) << text;
  }
}

TEST(UUIDTest, ParseStringRejects) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      // 31 characters.
      {"000102030405060708090a0b0c0d0e0", "invalid UUID: 000102030405060708090a0b0c0d0e0"},
      // 32 characters, but four dashes leave only 28 digits: runs out inside the last group.
      {"00010203-0405-0607-0809-0a0b0c0d", "invalid UUID: 00010203-0405-0607-0809-0a0b0c0d"},
      // Two dashes in a row: the second is read as a digit.
      {"00010203--0405-0607-0809-0a0b0c0d0e0f", "invalid hexadecimal digit: 0x2d"},
      {"0001020g-0405-0607-0809-0a0b0c0d0e0f", "invalid hexadecimal digit: 0x67"},
  };
  for (const auto& c : cases) {
    auto got = ParseString(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().String(), c.want);
    EXPECT_EQ(got.error().Severity(), log::Severity::kInfo);
    EXPECT_TRUE(got.error().Path().empty());
  }
}

TEST(UUIDTest, ParseStringNeverReadsPastTheText) {
  // The text ends inside the last group; the bytes after it in memory are valid digits and must
  // not be taken.
  const std::string backing = "00010203-0405-0607-0809-0a0b0c0d0e0f";
  std::string_view cut(backing.data(), 32);
  ASSERT_FALSE(ParseString(cut).has_value());
}

TEST(UUIDTest, RoundTripsAndEquality) {
  UUID a = New();
  UUID b = New();
  EXPECT_NE(a, b);
  EXPECT_EQ(*ParseString(a.String()), a);
  EXPECT_EQ(ParseBytes(a.Bytes()), a);
  EXPECT_TRUE(Equals(nullptr, nullptr));
  EXPECT_FALSE(Equals(&a, nullptr));
  EXPECT_FALSE(Equals(nullptr, &a));
  EXPECT_FALSE(Equals(&a, &b));
  UUID a2 = ParseBytes(a.Bytes());
  EXPECT_TRUE(Equals(&a, &a2));
}

}  // namespace
}  // namespace norrix::uuid
