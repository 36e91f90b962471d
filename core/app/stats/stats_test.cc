/*
 * Checks the counter names, the name table, the arithmetic of single counters and the creation of
 * the manager from its configuration. Most tests use a local Manager or Counter and share no
 * state. The concurrent test sets adding threads against a resetting one and compares totals.
 */
#include "core/app/stats/stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "core/common/registry.h"

namespace norrix::app::stats {
namespace {

TEST(StatsAppTest, CounterNames) {
  EXPECT_EQ(UserUplinkName("a@b.c"), "user>>>a@b.c>>>traffic>>>uplink");
  EXPECT_EQ(UserDownlinkName("a@b.c"), "user>>>a@b.c>>>traffic>>>downlink");
  EXPECT_EQ(InboundUplinkName("in"), "inbound>>>in>>>traffic>>>uplink");
  EXPECT_EQ(InboundDownlinkName("in"), "inbound>>>in>>>traffic>>>downlink");
}

TEST(StatsAppTest, SecondRegistrationOfANameFailsAndKeepsTheFirstCounter) {
  Manager m;
  EXPECT_EQ(m.GetCounter("c"), nullptr);
  auto first = m.RegisterCounter("c");
  ASSERT_TRUE(first) << first.error().String();
  (*first)->Add(42);
  auto second = m.RegisterCounter("c");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().String(), "norrix/core/app/stats: Counter c already registered.");
  EXPECT_EQ(second.error().Severity(), ::norrix::log::Severity::kInfo);
  // The refused registration must leave the table alone: the name still leads to the first
  // counter, with its 42.
  EXPECT_EQ(m.GetCounter("c"), *first);
  EXPECT_EQ((*first)->Value(), 42);
  // The shared helper finds the registered counter instead of registering again.
  auto again = features::stats::GetOrRegisterCounter(m, "c");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
}

TEST(StatsAppTest, CounterOperationsUseTheFull64Bits) {
  // 2^40 doesn't fit in 32 bits, so a truncated sum or stored value would show.
  constexpr int64_t kBig = int64_t{1} << 40;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  Counter c;
  EXPECT_EQ(c.Value(), 0);
  EXPECT_EQ(c.Add(1500), 1500);
  EXPECT_EQ(c.Set(0), 1500);
  EXPECT_EQ(c.Value(), 0);
  EXPECT_EQ(c.Add(-7), -7);  // no clamping
  // The counter stands at -7, so adding 2^40 + 7 gives exactly 2^40.
  EXPECT_EQ(c.Add(kBig + 7), kBig);
  EXPECT_EQ(c.Add(kBig), 2 * kBig);
  // Set returns the old value, here 2^41, and leaves the counter at the maximum for the wrap
  // below.
  EXPECT_EQ(c.Set(kMax), 2 * kBig);
  // Like the atomic addition itself, the returned sum wraps instead of overflowing.
  EXPECT_EQ(c.Add(1), std::numeric_limits<int64_t>::min());
}

TEST(StatsAppTest, VisitSeesEveryCounterAndStopsWhenAsked) {
  Manager m;
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(m.RegisterCounter(name));
  std::set<std::string> seen;
  m.Visit([&](const std::string& name, const std::shared_ptr<features::stats::Counter>& c) {
    EXPECT_EQ(c, m.GetCounter(name));
    seen.insert(name);
    return true;
  });
  // Compared as a set, because Visit promises no order.
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "c"}));
  int visits = 0;
  m.Visit([&](const std::string&, const std::shared_ptr<features::stats::Counter>&) {
    ++visits;
    return false;
  });
  // Three counters are registered, but the first false ends the walk.
  EXPECT_EQ(visits, 1);
}

// Adds from several threads while another keeps resetting: every byte is either in a value a
// reset returned or in the final value, exactly once.
TEST(StatsAppTest, ConcurrentAddsAndResetsLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kAdds = 20000;
  constexpr int64_t kDelta = (int64_t{1} << 33) + 1;  // needs more than 32 bits
  Counter c;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) c.Add(kDelta);
      // Comes after the thread's last Add, so once running reaches 0 no more additions can follow.
      running.fetch_sub(1);
    });
  }
  int64_t reset_total = 0;
  while (running.load() > 0) reset_total += c.Set(0);
  // Every thread has to be joined before the vector is destroyed, or the program terminates.
  for (auto& t : adders) t.join();
  // Additions made after the last reset are still in the counter, so both parts are summed. The
  // product starts with the 64-bit kDelta and is therefore computed in 64 bits; it is about
  // 6.9e14, far from overflow.
  EXPECT_EQ(reset_total + c.Value(), kDelta * kThreads * kAdds);
}

TEST(StatsAppTest, CreatorGivesTheStatisticsManagerFeature) {
  auto obj = common::CreateObject(session::Context(), ::norrix::core::app::stats::Config());
  ASSERT_TRUE(obj) << obj.error().String();
  // The creator returns a plain Object; the cast shows that it also provides the statistics
  // feature.
  auto manager = std::dynamic_pointer_cast<features::stats::Manager>(*obj);
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->Type(), features::stats::ManagerType());
  EXPECT_TRUE(manager->RegisterCounter("x"));
}

}  // namespace
}  // namespace norrix::app::stats
