/*
 * Runs BytesAll over a small table: an empty span matches, and a single differing byte, whether
 * first or last, is enough to make the answer false.
 */
#include "core/common/compare/compare.h"

#include <gtest/gtest.h>

#include <vector>

namespace norrix::compare {
namespace {

TEST(CompareTest, BytesAll) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint8_t value;
    bool want;
  };
  Case cases[] = {
      {{}, 0x00, true},
      {{0x00, 0x00, 0x00}, 0x00, true},
      {{0xab}, 0xab, true},
      {{0x00, 0x00, 0x01}, 0x00, false},
      {{0x01, 0x00, 0x00}, 0x00, false},
  };
  for (const auto& c : cases) EXPECT_EQ(BytesAll(c.bytes, c.value), c.want);
}

}  // namespace
}  // namespace norrix::compare
