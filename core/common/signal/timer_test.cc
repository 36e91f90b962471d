#include "core/common/signal/timer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/common/signal/notifier.h"
#include "core/common/task/loops.h"
#include "core/common/task/testing.h"

namespace norrix::signal {
namespace {

using task::testing::RunSync;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class ActivityTimerTest : public ::testing::Test {
 protected:
  ActivityTimerTest() : pool_(2) { pool_.Start(); }
  ~ActivityTimerTest() override { pool_.Stop(); }

  // The operation: counts calls and wakes the test.
  std::function<void()> Op() {
    return [this] {
      calls_.fetch_add(1);
      fired_.Signal();
    };
  }
  // Waits for the operation to be called, at most `limit`; none when it was.
  Error AwaitFired(Duration limit = 20s) {
    return RunSync(pool_.Next(), [&]() { return fired_.Wait({.timeout = limit}); });
  }

  task::Loops pool_;
  std::atomic<int> calls_{0};
  Notifier fired_;
};

TEST_F(ActivityTimerTest, FiresOnceAfterTheTimeoutWithoutActivity) {
  constexpr auto kTimeout = 30ms;
  auto start = Clock::now();
  auto timer = CancelAfterInactivity(pool_.Next(), Op(), kTimeout);
  EXPECT_FALSE(AwaitFired());
  EXPECT_GE(Clock::now() - start, kTimeout);
  // Finished for ever: further activity, periods or finishes call nothing.
  timer->Update();
  timer->SetTimeout(1ms);
  timer->SetTimeout(Duration::zero());
  EXPECT_EQ(AwaitFired(3 * kTimeout), ErrWaitTimeout());
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(ActivityTimerTest, UpdatesKeepItAlive) {
  constexpr auto kTimeout = 100ms;
  auto timer = CancelAfterInactivity(pool_.Next(), Op(), kTimeout);
  // Activity every tenth of a period for three periods.
  Clock::time_point last;
  RunSync(pool_.Next(), [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer tick(ex);
    for (int i = 0; i < 30; ++i) {
      timer->Update();
      last = Clock::now();
      tick.expires_after(kTimeout / 10);
      co_await tick.async_wait(kUseTuple);
    }
  });
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_FALSE(AwaitFired());
  EXPECT_GE(Clock::now() - last, kTimeout);
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(ActivityTimerTest, ZeroTimeoutFiresAtOnceAndOnlyOnce) {
  auto timer = CancelAfterInactivity(pool_.Next(), Op(), 1h);
  timer->SetTimeout(Duration::zero());
  EXPECT_EQ(calls_.load(), 1);
  timer->SetTimeout(Duration::zero());
  EXPECT_EQ(calls_.load(), 1);
  // Made with zero: fires while being made.
  auto other = CancelAfterInactivity(pool_.Next(), Op(), Duration::zero());
  EXPECT_EQ(calls_.load(), 2);
}

TEST_F(ActivityTimerTest, ShorterTimeoutTakesOverAtOnce) {
  auto timer = CancelAfterInactivity(pool_.Next(), Op(), 1h);
  auto start = Clock::now();
  timer->SetTimeout(20ms);
  EXPECT_FALSE(AwaitFired());
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(calls_.load(), 1);
}

TEST_F(ActivityTimerTest, PeriodBeyondTheClockNeverFires) {
  // Now plus the period does not fit the clock: it must not wrap into the past and fire at once.
  auto timer = CancelAfterInactivity(pool_.Next(), Op(), Duration::max());
  EXPECT_EQ(AwaitFired(50ms), ErrWaitTimeout());
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(ActivityTimerTest, DroppedTimerNeverFires) {
  auto timer = CancelAfterInactivity(pool_.Next(), Op(), 10ms);
  timer.reset();
  EXPECT_EQ(AwaitFired(50ms), ErrWaitTimeout());
  EXPECT_EQ(calls_.load(), 0);
}

}  // namespace
}  // namespace norrix::signal
