/*
 * Exercises GetOrRegisterCounter against three managers: the no-op one, whose registration fails;
 * a map-backed one that keeps its counters; and one that imitates losing a registration race.
 * Together they take the helper through its four ways out: counter found, counter registered,
 * counter found after a failed registration, and error returned.
 */
#include "core/features/stats/stats.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace norrix::features::stats {
namespace {

TEST(StatsTest, NoopManagerCountsNothing) {
  NoopManager m;
  EXPECT_EQ(m.Type(), ManagerType());
  EXPECT_EQ(m.GetCounter("inbound>>>in>>>traffic>>>uplink"), nullptr);
  // The lookups before and after the failed registration both give null, so the registration's own
  // error comes back.
  auto c = GetOrRegisterCounter(m, "inbound>>>in>>>traffic>>>uplink");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().String(), "norrix/core/features/stats: not implemented");
  EXPECT_EQ(c.error().Severity(), log::Severity::kInfo);
}

class FakeCounter final : public Counter {
 public:
  int64_t Value() const override { return v; }
  int64_t Set(int64_t value) override { return std::exchange(v, value); }
  int64_t Add(int64_t delta) override { return v += delta; }
  int64_t v = 0;
};

// Counts registrations so that a test can tell a reused counter from one registered again.
// Registering a name twice replaces the entry rather than failing.
class MapManager final : public Manager {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  TypeKey Type() const override { return ManagerType(); }
  Result<std::shared_ptr<Counter>> RegisterCounter(std::string_view name) override {
    ++registrations;
    auto c = std::make_shared<FakeCounter>();
    counters[std::string(name)] = c;
    return c;
  }
  std::shared_ptr<Counter> GetCounter(std::string_view name) const override {
    auto it = counters.find(std::string(name));
    return it == counters.end() ? nullptr : it->second;
  }
  std::map<std::string, std::shared_ptr<Counter>> counters;
  int registrations = 0;
};

TEST(StatsTest, GetOrRegisterCounterReusesAnExistingCounter) {
  MapManager m;
  auto first = GetOrRegisterCounter(m, "c");
  auto second = GetOrRegisterCounter(m, "c");
  ASSERT_TRUE(first && second);
  // Compares the pointers: both calls must give the same counter object.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(m.registrations, 1);
}

// Another session registers the name between our lookup and our registration.
class RacingManager final : public Manager {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  TypeKey Type() const override { return ManagerType(); }
  // winner is null until this call, so the helper's first lookup finds nothing; the call sets it
  // and reports a failure, and the second lookup then finds it.
  Result<std::shared_ptr<Counter>> RegisterCounter(std::string_view name) override {
    winner = std::make_shared<FakeCounter>();
    return std::unexpected(errors::New("Counter ", name, " already registered."));
  }
  std::shared_ptr<Counter> GetCounter(std::string_view) const override { return winner; }
  std::shared_ptr<Counter> winner;
};

TEST(StatsTest, GetOrRegisterCounterTakesTheCounterThatWonARace) {
  RacingManager m;
  auto c = GetOrRegisterCounter(m, "user>>>a>>>traffic>>>uplink");
  ASSERT_TRUE(c) << c.error().String();
  EXPECT_EQ(*c, m.winner);
}

}  // namespace
}  // namespace norrix::features::stats
