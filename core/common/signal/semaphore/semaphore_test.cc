/*
 * Tests the semaphore from coroutines on a pool of loops: an empty store makes a wait park, a
 * surplus signal adds nothing, and holders never outnumber tokens. Waits return an Error that is
 * false on success, so EXPECT_FALSE means a token was taken.
 */
#include "core/common/signal/semaphore/semaphore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "core/common/task/loops.h"
#include "core/common/task/testing.h"

namespace norrix::signal::semaphore {
namespace {

using task::testing::Await;
using task::testing::RunSync;
using task::testing::Spawn;
using namespace std::chrono_literals;

constexpr WaitOptions kPoll{.timeout = Duration::zero()};

class SemaphoreTest : public ::testing::Test {
 protected:
  SemaphoreTest() : pool_(4) { pool_.Start(); }
  ~SemaphoreTest() override { pool_.Stop(); }
  task::Loops pool_;
};

TEST_F(SemaphoreTest, SecondWaitWaitsForTheTokenToComeBack) {
  auto sem = New(1);
  auto ex = pool_.Next();
  EXPECT_FALSE(RunSync(ex, [&]() { return sem->Wait(kPoll); }));
  auto second = Spawn(ex, [&]() { return sem->Wait(); });
  // The poll above took the only token, so this wait stays parked.
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
  sem->Signal();
  EXPECT_FALSE(Await(std::move(second)));
  EXPECT_EQ(RunSync(ex, [&]() { return sem->Wait(kPoll); }), ErrWaitTimeout());
}

TEST_F(SemaphoreTest, SurplusSignalDoesNotRaiseTheLimit) {
  Instance sem(1);
  sem.Signal();  // the store is full already
  auto ex = pool_.Next();
  // Signal left the count at 1, so one poll succeeds and the next times out.
  EXPECT_FALSE(RunSync(ex, [&]() { return sem.Wait(kPoll); }));
  EXPECT_EQ(RunSync(ex, [&]() { return sem.Wait(kPoll); }), ErrWaitTimeout());
}

TEST_F(SemaphoreTest, NeverMoreHoldersThanTokens) {
  constexpr int kTokens = 2;
  constexpr int kWorkers = 16;
  Instance sem(kTokens);
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  std::vector<std::future<Error>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(Spawn(pool_.Next(), [&]() -> Awaitable<Error> {
      for (int round = 0; round < 20; ++round) {
        Error err = co_await sem.Wait();
        if (err) co_return err;
        int now = active.fetch_add(1) + 1;
        int seen = most.load();
        // A failed exchange reloads seen, so the loop ends once most is at least now.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Hold the token across a suspension so that others get to run meanwhile.
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
        // Count down before Signal: otherwise the next holder could raise active to 3 with 2
        // tokens.
        active.fetch_sub(1);
        sem.Signal();
      }
      co_return Error();
    }));
  }
  // Workers use the locals above by reference, so all must finish before the test returns.
  for (auto& w : workers) EXPECT_FALSE(Await(std::move(w)));
  EXPECT_LE(most.load(), kTokens);
  EXPECT_GE(most.load(), 1);
}

}  // namespace
}  // namespace norrix::signal::semaphore
