/*
 * Checks setting, clearing, toggling and testing bits in a one-byte mask, running the three
 * changing operations from one table through member pointers.
 */
#include "core/common/bitmask/bitmask.h"

#include <gtest/gtest.h>

namespace norrix::bitmask {
namespace {

TEST(BitmaskTest, Operations) {
  EXPECT_TRUE(Byte(0x03).Has(0x02));
  EXPECT_FALSE(Byte(0x03).Has(0x04));
  // An empty mask counts as not present, even when all eight bits are set.
  EXPECT_FALSE(Byte(0xff).Has(0x00));
  struct Case {
    void (Byte::*op)(Byte);
    uint8_t start, mask, want;
  };
  Case cases[] = {
      {&Byte::Set, 0x01, 0x82, 0x83},    {&Byte::Set, 0x03, 0x01, 0x03},
      {&Byte::Clear, 0x03, 0x01, 0x02},  {&Byte::Clear, 0x02, 0x05, 0x02},
      {&Byte::Toggle, 0x02, 0x03, 0x01}, {&Byte::Toggle, 0x00, 0xff, 0xff},
  };
  for (const auto& c : cases) {
    Byte b(c.start);
    (b.*c.op)(c.mask);
    EXPECT_EQ(b.value(), c.want) << int(c.start) << " " << int(c.mask);
  }
}

}  // namespace
}  // namespace norrix::bitmask
