#include "core/common/crypto/shake128.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/testing/hex.h"

namespace norrix::crypto {
namespace {

using ::norrix::testing::Hex;

std::vector<uint8_t> Squeeze(std::span<const uint8_t> msg, size_t n) {
  Shake128 x;
  x.Write(msg);
  std::vector<uint8_t> out(n);
  x.Read(out);
  return out;
}

TEST(Shake128Test, Fips202Examples) {
  // The FIPS 202 example values for SHAKE128 with 4096 output bits: windows at the start, across
  // the first block boundary (168) and at the end.
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    size_t offset;
    const char* want;
  };
  const std::vector<uint8_t> a3(200, 0xa3);
  const Case cases[] = {
      {"empty", {}, 0, "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
      {"empty", {}, 480, "43e41b45a653f2a5c4492c1add544512dda2529833462b71a41a45be97290b6f"},
      {"1600 bits", a3, 0, "131ab8d2b594946b9c81333f9bb6e0ce75c3b93104fa3469d3917457385da037"},
      {"1600 bits", a3, 152, "a000c1d08b98ef933f806445bf87f8b009ba9e94f7266122ed7ac24e5e266c42"},
      {"1600 bits", a3, 480, "44c9fb359fd56ac0a9a75a743cff6862f17d7259ab075216c0699511643b6439"},
      // Exactly one block of input: the padding goes into a block of its own.
      {"1344 bits", std::vector<uint8_t>(168, 0xa3), 0,
       "4d24ec06f7d2b3a71ca0a1b0f3ac5ce970beebd83008e7497dd72cfc34c967aa"},
  };
  for (const auto& c : cases) {
    auto out = Squeeze(c.msg, 512);
    EXPECT_EQ(Hex(std::span(out).subspan(c.offset, 32)), c.want) << c.name << " @" << c.offset;
  }
}

TEST(Shake128Test, PiecewiseEqualsWhole) {
  std::vector<uint8_t> msg(500);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 13 + 1);
  const auto whole = Squeeze(msg, 1000);

  // Odd read sizes, including empty reads and ones that straddle block boundaries.
  Shake128 x;
  const size_t writes[] = {0, 1, 166, 2, 168, 163};
  size_t off = 0;
  for (size_t w : writes) {
    x.Write(std::span(msg).subspan(off, w));
    off += w;
  }
  ASSERT_EQ(off, msg.size());
  std::vector<uint8_t> got;
  const size_t reads[] = {1, 0, 2, 7, 158, 1, 167, 169, 13, 336, 146};
  for (size_t r : reads) {
    std::vector<uint8_t> part(r);
    x.Read(part);
    got.insert(got.end(), part.begin(), part.end());
  }
  ASSERT_EQ(got.size(), whole.size());
  EXPECT_EQ(got, whole);

  // A copy taken mid-stream continues the same stream on its own.
  Shake128 y;
  y.Write(msg);
  std::vector<uint8_t> head(100);
  y.Read(head);
  Shake128 z = y;
  std::vector<uint8_t> tail_y(50), tail_z(50);
  y.Read(tail_y);
  z.Read(tail_z);
  EXPECT_EQ(tail_y, tail_z);
  EXPECT_TRUE(std::equal(tail_y.begin(), tail_y.end(), whole.begin() + 100));
}

TEST(Shake128DeathTest, WriteAfterReadStops) {
  Shake128 x;
  std::vector<uint8_t> out(1);
  x.Read(out);
  EXPECT_DEATH(x.Write(out), "written after it was read");
}

}  // namespace
}  // namespace norrix::crypto
