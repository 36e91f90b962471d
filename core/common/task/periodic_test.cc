#include "core/common/task/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/common/signal/done/done.h"
#include "core/common/signal/notifier.h"
#include "core/common/task/loops.h"
#include "core/common/task/testing.h"

namespace norrix::task {
namespace {

using testing::Await;
using testing::RunSync;
using testing::Spawn;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class PeriodicTest : public ::testing::Test {
 protected:
  PeriodicTest() : pool_(2) { pool_.Start(); }
  ~PeriodicTest() override { pool_.Stop(); }
  Loops pool_;
};

// Records when runs begin and wakes the test after each.
struct Runs {
  std::mutex mu;
  std::vector<Clock::time_point> starts;
  signal::Notifier ran;

  size_t Begin() {
    std::lock_guard lock(mu);
    starts.push_back(Clock::now());
    return starts.size();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return starts.size();
  }
  // Waits (from the test thread) until at least n runs began.
  void AwaitCount(Loops& pool, size_t n) {
    RunSync(pool.Next(), [&]() -> Awaitable<void> {
      while (Count() < n) co_await ran.Wait();
    });
  }
};

TEST_F(PeriodicTest, FailingFirstRunIsReturnedAndLeavesItStopped) {
  int runs = 0;
  Error fail = errors::New("fail");
  Periodic p(pool_.Next(), 1h, Periodic::Job([&] {
               ++runs;
               return fail;
             }));
  EXPECT_EQ(p.Start(), fail);
  EXPECT_FALSE(p.Running());
  EXPECT_EQ(p.Start(), fail);  // not running, so it runs again
  EXPECT_EQ(runs, 2);
}

TEST_F(PeriodicTest, StartWhileRunningDoesNothing) {
  int runs = 0;
  Periodic p(pool_.Next(), 1h, Periodic::Job([&] {
               ++runs;
               return Error();
             }));
  EXPECT_FALSE(p.Start());
  EXPECT_FALSE(p.Start());
  EXPECT_TRUE(p.Running());
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(p.Close());
  EXPECT_FALSE(p.Running());
}

// The next run begins one full interval after the previous run ended.
TEST_F(PeriodicTest, IntervalCountsFromTheEndOfEachRun) {
  constexpr auto kInterval = 40ms;
  static constexpr auto kJob = 15ms;
  auto runs = std::make_shared<Runs>();
  Periodic p(pool_.Next(), kInterval, Task([runs]() -> Awaitable<Error> {
               runs->Begin();
               auto ex = co_await asio::this_coro::executor;
               asio::steady_timer busy(ex, kJob);
               co_await busy.async_wait(kUseTuple);
               runs->ran.Signal();
               co_return Error();
             }));
  EXPECT_FALSE(RunSync(pool_.Next(), [&]() { return p.StartAsync(); }));
  runs->AwaitCount(pool_, 3);
  p.Close();
  std::lock_guard lock(runs->mu);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_GE(runs->starts[i] - runs->starts[i - 1], kInterval + kJob) << i;
  }
}

TEST_F(PeriodicTest, ErrorOfALaterRunStopsIt) {
  auto runs = std::make_shared<Runs>();
  Periodic p(pool_.Next(), 1ms, Periodic::Job([runs] {
               size_t n = runs->Begin();
               runs->ran.Signal();
               return n == 3 ? errors::New("third") : Error();
             }));
  EXPECT_FALSE(p.Start());
  runs->AwaitCount(pool_, 3);
  // The failed run marked it stopped: it may be started again, and runs at once.
  RunSync(pool_.Next(), [&]() -> Awaitable<void> {
    // Let the run that failed finish its bookkeeping.
    while (p.Running()) co_await asio::post(asio::use_awaitable);
  });
  EXPECT_EQ(runs->Count(), 3u);
  EXPECT_FALSE(p.Start());
  EXPECT_EQ(runs->Count(), 4u);
  p.Close();
}

// Closing and starting again while a scheduled run is under way must leave one chain of runs:
// with two, runs would come closer together than one interval.
TEST_F(PeriodicTest, CloseThenStartDuringARunKeepsOneChain) {
  constexpr auto kInterval = 30ms;
  auto runs = std::make_shared<Runs>();
  auto release = std::make_shared<signal::done::Instance>();
  auto in_second = std::make_shared<signal::Notifier>();
  Periodic p(pool_.Next(), kInterval, Task([runs, release, in_second]() -> Awaitable<Error> {
               if (runs->Begin() == 2) {
                 in_second->Signal();
                 co_await release->Wait();
               }
               runs->ran.Signal();
               co_return Error();
             }));
  auto strand = pool_.Next();
  EXPECT_FALSE(RunSync(strand, [&]() { return p.StartAsync(); }));
  RunSync(strand, [&]() { return in_second->Wait(); });
  p.Close();
  EXPECT_FALSE(RunSync(strand, [&]() { return p.StartAsync(); }));  // run 3, a new chain
  release->Close();  // run 2 ends now and must not arm a run of its own
  runs->AwaitCount(pool_, 7);
  p.Close();
  std::lock_guard lock(runs->mu);
  for (size_t i = 3; i < 7; ++i) {
    EXPECT_GE(runs->starts[i] - runs->starts[i - 1], kInterval) << i;
  }
}

}  // namespace
}  // namespace norrix::task
