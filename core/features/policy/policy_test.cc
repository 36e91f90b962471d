/*
 * Pins the parsing of the buffer flag, the built-in manager's values by level and the hand-over of
 * a buffer policy through contexts. The flag's text goes straight to BufferSizeFromFlag, so that
 * table doesn't depend on the environment; the other tests compare with DefaultBufferSize()
 * because that value does.
 */
#include "core/features/policy/policy.h"

#include <gtest/gtest.h>

namespace norrix::features::policy {
namespace {

using std::chrono::seconds;

TEST(PolicyTest, BufferSizeFromFlag) {
  struct Case {
    std::optional<std::string_view> value;
    int32_t want;
  };
  // A sign is accepted, but a space or a unit makes the whole value count as no number, as in " 2"
  // and "2MB".
  const Case cases[] = {
      {std::nullopt, 0},
      {"0", -1},
      {"2", 2 * 1048576},
      {"+2", 2 * 1048576},
      {"-3", -3 * 1048576},
      {"2047", 2047 * 1048576},
      {"abc", 0},
      {"", 0},
      {" 2", 0},
      {"2MB", 0},
      // Too large for 32 bits as bytes, or even as a number: the largest limit, never wrapped
      // into "unlimited" or "no buffering".
      {"2048", INT32_MAX},
      {"4096", INT32_MAX},
      {"4294967296", INT32_MAX},
      {"99999999999999999999999", INT32_MAX},
      {"-2048", INT32_MIN},
      {"-4294967296", INT32_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BufferSizeFromFlag(c.value), c.want) << (c.value ? *c.value : "<unset>");
  }
}

TEST(PolicyTest, DefaultManagerLevels) {
  DefaultManager m;
  EXPECT_EQ(m.Type(), ManagerType());
  for (uint32_t level : {0u, 1u, 7u}) {
    Session s = m.ForLevel(level);
    EXPECT_EQ(s.timeouts.connection_idle, seconds(level == 1 ? 600 : 300)) << level;
    EXPECT_EQ(s.timeouts.handshake, seconds(4));
    EXPECT_EQ(s.timeouts.uplink_only, seconds(1));
    EXPECT_EQ(s.timeouts.downlink_only, seconds(1));
    EXPECT_FALSE(s.stats.user_uplink);
    EXPECT_FALSE(s.stats.user_downlink);
    EXPECT_EQ(s.buffer.per_connection, DefaultBufferSize());
  }
  System sys = m.ForSystem();
  EXPECT_FALSE(sys.stats.inbound_uplink);
  EXPECT_FALSE(sys.stats.inbound_downlink);
  EXPECT_EQ(sys.buffer.per_connection, 0);
  // An Error converts to true when it holds a failure, so false means success.
  EXPECT_FALSE(m.Start());
  EXPECT_FALSE(m.Close());
}

TEST(PolicyTest, BufferPolicyInContext) {
  session::Context bare;
  EXPECT_EQ(BufferPolicyFromContext(bare).per_connection, DefaultBufferSize());
  // The extra WithCancel child shows that the policy is found from a derived context too, not only
  // in the one that stores it.
  session::Context ctx = ContextWithBufferPolicy(bare, Buffer{4096}).WithCancel();
  EXPECT_EQ(BufferPolicyFromContext(ctx).per_connection, 4096);
}

}  // namespace
}  // namespace norrix::features::policy
