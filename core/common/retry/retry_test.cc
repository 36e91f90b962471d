/*
 * Runs strategies against a scripted list of results and checks the number of calls, the delays
 * asked for and the final error. Retry replaces the sleep with one that records and returns at
 * once, so just the last test waits for real time. The coroutines run on a pool with a single
 * loop, started and stopped by the fixture.
 */
#include "core/common/retry/retry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/task/loops.h"
#include "core/common/task/testing.h"

namespace norrix::retry {
namespace {

using task::testing::RunSync;
using namespace std::chrono_literals;

class RetryTest : public ::testing::Test {
 protected:
  RetryTest() : pool_(1) { pool_.Start(); }
  ~RetryTest() override { pool_.Stop(); }

  // Runs the strategy with a sleep that only records the delays.
  Error Retry(Strategy s, std::vector<std::string> results) {
    s.SetSleeper([this](std::chrono::milliseconds d) -> Awaitable<void> {
      sleeps_.push_back(d.count());
      co_return;
    });
    // The lambdas capture the strategy and the results by reference. This is sound because RunSync
    // hands back the finished result before Retry's parameters go away.
    return RunSync(pool_.Next(), [&]() -> Awaitable<Error> {
      co_return co_await s.On([&]() -> Awaitable<Error> {
        // An empty text stands for success. at() throws if the operation is called more often than
        // the script has entries.
        std::string r = results.at(calls_++);
        co_return r.empty() ? Error() : errors::New(r);
      });
    });
  }

  task::Loops pool_;
  // Counts the calls and is also the index of the next scripted result.
  size_t calls_ = 0;
  std::vector<int64_t> sleeps_;
};

constexpr std::string_view kTail = " > norrix/core/common/retry: all retry attempts failed";

TEST_F(RetryTest, ExponentialBackoffSleepsAfterEveryFailure) {
  Error err = Retry(ExponentialBackoff(5, 100), {"down", "down", "down", "down", "down"});
  EXPECT_EQ(calls_, 5u);
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{0, 100, 200, 300, 400}));
  EXPECT_EQ(err.String(), std::string("norrix/core/common/retry: [down]") + std::string(kTail));
  EXPECT_EQ(errors::Cause(err), ErrRetryFailed());
  EXPECT_EQ(errors::GetSeverity(err), log::Severity::kInfo);
}

TEST_F(RetryTest, TimedStopsAtTheFirstSuccess) {
  // The third call succeeds and is followed by no sleep, so three calls leave two recorded delays.
  EXPECT_FALSE(Retry(Timed(3, 50), {"a", "b", ""}));
  EXPECT_EQ(calls_, 3u);
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{50, 50}));
}

TEST_F(RetryTest, CollectsAFailureOnceOnlyWhenItRepeatsTheOneBefore) {
  // The second and fifth "a" each repeat the failure before them and are dropped; the fourth
  // follows "b" and is kept.
  Error err = Retry(Timed(5, 0), {"a", "a", "b", "a", "a"});
  EXPECT_EQ(err.String(), std::string("norrix/core/common/retry: [a b a]") + std::string(kTail));
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{0, 0, 0, 0, 0}));
}

TEST_F(RetryTest, ZeroAttemptsNeverCallsTheOperation) {
  Error err = Retry(ExponentialBackoff(0, 100), {});
  EXPECT_EQ(calls_, 0u);
  EXPECT_EQ(err.String(), std::string("norrix/core/common/retry: []") + std::string(kTail));
}

TEST_F(RetryTest, DefaultSleepWaitsOnTheExecutor) {
  Strategy s = ExponentialBackoff(3, 10);  // sleeps 0, 10 and 20 ms
  auto start = std::chrono::steady_clock::now();
  Error err = RunSync(pool_.Next(), [&]() -> Awaitable<Error> {
    co_return co_await s.On([]() -> Awaitable<Error> { co_return errors::New("x"); });
  });
  EXPECT_TRUE(err);
  // The three sleeps add up to 0 + 10 + 20 = 30 ms. Only a lower bound is checked, since a timer
  // may fire late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

}  // namespace
}  // namespace norrix::retry
