/*
 * Builds the policy app from hand-made configurations and compares the policies it hands out with
 * values written out in full. Most checks go from a Config message through Instance to ForLevel or
 * ForSystem, with ExpectSession comparing a session policy field by field. The last test goes
 * through the object registry instead of the constructor.
 */
#include "core/app/policy/policy.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/common/registry.h"

namespace norrix::app::policy {
namespace {

using ::norrix::core::app::policy::Config;
using ::norrix::core::app::policy::Policy;
using std::chrono::seconds;

// Rows are filled by position, so the order of these fields matters: four timeouts, the uplink and
// downlink switches, then the buffer size.
struct Want {
  seconds handshake, idle, uplink_only, downlink_only;
  bool user_uplink = false, user_downlink = false;
  int32_t buffer;
};

void ExpectSession(const features::policy::Session& got, const Want& want) {
  EXPECT_EQ(got.timeouts.handshake, want.handshake);
  EXPECT_EQ(got.timeouts.connection_idle, want.idle);
  EXPECT_EQ(got.timeouts.uplink_only, want.uplink_only);
  EXPECT_EQ(got.timeouts.downlink_only, want.downlink_only);
  EXPECT_EQ(got.stats.user_uplink, want.user_uplink);
  EXPECT_EQ(got.stats.user_downlink, want.user_downlink);
  EXPECT_EQ(got.buffer.per_connection, want.buffer);
}

TEST(PolicyAppTest, ConfiguredLevelsOverrideDefaultsAndOthersGetThePlainDefaults) {
  // Read from the policy feature rather than written as a number, so the rows hold whatever
  // default is in force.
  const int32_t kBuf = features::policy::DefaultBufferSize();
  Config config;
  // Level 0: only the idle timeout and the uplink switch.
  Policy& p0 = (*config.mutable_level())[0];
  p0.mutable_timeout()->mutable_connection_idle()->set_value(60);
  p0.mutable_stats()->set_user_uplink(true);
  // Level 2: an explicit zero handshake and an unlimited buffer.
  Policy& p2 = (*config.mutable_level())[2];
  p2.mutable_timeout()->mutable_handshake()->set_value(0);
  p2.mutable_timeout()->mutable_downlink_only()->set_value(7);
  p2.mutable_buffer()->set_connection(-1);
  // Level 3: a zero-size buffer, which is not the same as no buffer part.
  (*config.mutable_level())[3].mutable_buffer()->set_connection(0);
  // Level 4: an empty policy.
  (*config.mutable_level())[4];
  Instance inst(config);

  struct Case {
    uint32_t level;
    Want want;
  };
  const Case cases[] = {
      {0, {seconds(4), seconds(60), seconds(1), seconds(1), true, false, kBuf}},
      // Unconfigured, level 1 included: 300 s idle (the built-in manager would give 600 s).
      {1, {seconds(4), seconds(300), seconds(1), seconds(1), false, false, kBuf}},
      {2, {seconds(0), seconds(300), seconds(1), seconds(7), false, false, -1}},
      {3, {seconds(4), seconds(300), seconds(1), seconds(1), false, false, 0}},
      {4, {seconds(4), seconds(300), seconds(1), seconds(1), false, false, kBuf}},
      {4294967295u, {seconds(4), seconds(300), seconds(1), seconds(1), false, false, kBuf}},
  };
  for (const Case& c : cases) {
    // ExpectSession reports failures at its own lines; the trace adds the level, without which the
    // failing row could not be told.
    SCOPED_TRACE(c.level);
    ExpectSession(inst.ForLevel(c.level), c.want);
  }
}

// The largest 32-bit count of seconds is about 4.29e18 ns, which fits a signed 64-bit count (about
// 9.22e18) but not a 32-bit one, so the conversion must widen before it multiplies.
TEST(PolicyAppTest, SecondsBeyondThirtyTwoBitsOfNanoseconds) {
  Config config;
  (*config.mutable_level())[0].mutable_timeout()->mutable_connection_idle()->set_value(4294967295u);
  EXPECT_EQ(Instance(config).ForLevel(0).timeouts.connection_idle, seconds(4294967295LL));
}

TEST(PolicyAppTest, SystemStatsSwitches) {
  struct Case {
    const char* name;
    bool has_system, has_stats, uplink, downlink;
  };
  const Case cases[] = {
      {"no system policy", false, false, false, false},
      {"empty system policy", true, false, false, false},
      {"downlink only", true, true, false, true},
      {"both", true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    // Calling the mutable accessor is enough to make the sub-message present, which is what tells
    // the second row from the first.
    if (c.has_system) config.mutable_system();
    if (c.has_stats) {
      config.mutable_system()->mutable_stats()->set_inbound_uplink(c.uplink);
      config.mutable_system()->mutable_stats()->set_inbound_downlink(c.downlink);
    }
    // The policy comes back by value, so it outlives the temporary Instance.
    features::policy::System s = Instance(config).ForSystem();
    EXPECT_EQ(s.stats.inbound_uplink, c.uplink);
    EXPECT_EQ(s.stats.inbound_downlink, c.downlink);
    EXPECT_EQ(s.buffer.per_connection, 0);
  }
}

TEST(PolicyAppTest, CreatorGivesThePolicyManagerFeature) {
  auto obj = common::CreateObject(session::Context(), Config());
  ASSERT_TRUE(obj) << obj.error().String();
  auto manager = std::dynamic_pointer_cast<features::policy::Manager>(*obj);
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->Type(), features::policy::ManagerType());
  // An unconfigured level gives 300 s here, so the object is this app and not the built-in manager
  // with its 600 s.
  EXPECT_EQ(manager->ForLevel(1).timeouts.connection_idle, seconds(300));
}

}  // namespace
}  // namespace norrix::app::policy
