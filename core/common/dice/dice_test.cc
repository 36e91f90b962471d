#include "core/common/dice/dice.h"

#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <climits>

namespace norrix::dice {
namespace {

TEST(DiceTest, RollOneIsAlwaysZero) {
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Roll(1), 0);
}

TEST(DiceTest, RollStaysInRangeAndIsEven) {
  constexpr int kDraws = 30000;
  std::array<int, 3> counts{};
  for (int i = 0; i < kDraws; ++i) {
    int r = Roll(3);
    ASSERT_GE(r, 0);
    ASSERT_LT(r, 3);
    ++counts[r];
  }
  // Each count has a standard deviation of about 82; 500 is six of them.
  for (int c : counts) EXPECT_NEAR(c, kDraws / 3, 500);
  for (int n : {2, 1000, INT_MAX}) {
    for (int i = 0; i < 1000; ++i) {
      int r = Roll(n);
      ASSERT_GE(r, 0);
      ASSERT_LT(r, n);
    }
  }
}

TEST(DiceTest, RollUint16CoversTheWholeRange) {
  auto seen = std::make_unique<std::bitset<65536>>();
  // The coupon collector needs about 0.73 million draws on average; missing a value after five
  // million has a probability near 1e-29.
  for (int i = 0; i < 5'000'000 && !seen->all(); ++i) seen->set(RollUint16());
  EXPECT_TRUE(seen->all()) << seen->count();
}

TEST(DiceDeathTest, RollOfNonPositiveStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Roll(0), "Roll of 0");
  EXPECT_DEATH(Roll(-3), "Roll of -3");
}

}  // namespace
}  // namespace norrix::dice
