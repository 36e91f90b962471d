#include "core/common/task/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "core/common/task/io_pool.h"

namespace norrix::task {
namespace {

using namespace std::chrono_literals;
using Clock = Deadline::Clock;

// Records which deadlines ran, in order, and when.
struct Log {
  std::mutex mu;
  std::vector<int> order;
  std::vector<Clock::time_point> at;
  std::promise<void> all;
  size_t expect = 0;

  std::function<void()> Call(int n) {
    return [this, n] {
      std::lock_guard lock(mu);
      order.push_back(n);
      at.push_back(Clock::now());
      if (order.size() == expect) all.set_value();
    };
  }
};

TEST(DeadlineTest, RunsDueCallsInTimeOrderAndNeverDroppedOnes) {
  IoPool pool(2);
  pool.Start();
  Log log;
  log.expect = 3;
  std::future<void> all = log.all.get_future();
  const Clock::time_point start = Clock::now();
  // The list's timer first waits for the far one: the nearer ones set later must still run on
  // time, not when the far one is due.
  Deadline far, near, dropped, replaced, middle;
  far.Set(pool.executor(), start + 60s, log.Call(9));
  near.Set(pool.NewStrand(), start + 20ms, log.Call(1));
  dropped.Set(pool.executor(), start + 10ms, log.Call(8));
  replaced.Set(pool.executor(), start + 5ms, log.Call(7));
  middle.Set(pool.executor(), start + 40ms, log.Call(3));
  dropped.Cancel();
  replaced.Set(pool.executor(), start + 30ms, log.Call(2));  // replaces the 5 ms call
  ASSERT_EQ(all.wait_for(20s), std::future_status::ready);
  std::lock_guard lock(log.mu);
  EXPECT_EQ(log.order, (std::vector<int>{1, 2, 3}));
  const Clock::duration due[] = {20ms, 30ms, 40ms};
  for (size_t i = 0; i < log.at.size(); ++i) EXPECT_GE(log.at[i] - start, due[i]) << i;
  pool.Stop();
}

TEST(DeadlineTest, ACallSetInThePlaceOfRemovedOnesRunsAtItsOwnTime) {
  IoPool pool(2);
  pool.Start();
  Log log;
  log.expect = 2;
  std::future<void> all = log.all.get_future();
  const Clock::time_point start = Clock::now();
  // Many more replaced calls than the list keeps places for: later calls take their places.
  Deadline a, b;
  for (int i = 0; i < 200; ++i) {
    a.Set(pool.executor(), start + 1h + i * 1ms, log.Call(100 + i));
    b.Set(pool.executor(), start + 2h - i * 1ms, log.Call(300 + i));
  }
  a.Set(pool.executor(), start + 30ms, log.Call(2));
  b.Set(pool.executor(), start + 10ms, log.Call(1));
  ASSERT_EQ(all.wait_for(20s), std::future_status::ready);
  std::lock_guard lock(log.mu);
  EXPECT_EQ(log.order, (std::vector<int>{1, 2}));
  EXPECT_GE(log.at[0] - start, 10ms);
  EXPECT_GE(log.at[1] - start, 30ms);
  pool.Stop();
}

TEST(DeadlineTest, CallsRunOnEachOfPoolsMadeOneAfterAnother) {
  // Each pool takes the place of the one before (very likely at the same address): a call set
  // from this thread goes to the live pool's lists, not to the gone pool's.
  for (int round = 0; round < 3; ++round) {
    IoPool pool(1);
    pool.Start();
    std::promise<void> ran;
    Deadline d;
    d.Set(pool.executor(), Clock::now() + 1ms, [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready) << round;
    pool.Stop();
  }
}

TEST(DeadlineTest, CallsOfAContextThatIsGoneNeverRun) {
  std::atomic<int> calls{0};
  Deadline outliving;
  {
    IoPool pool(1);
    pool.Start();
    Deadline gone;
    gone.Set(pool.executor(), Clock::now() + 1h, [&calls] { calls.fetch_add(1); });
    outliving.Set(pool.executor(), Clock::now() + 1h, [&calls] { calls.fetch_add(1); });
    pool.Stop();
  }
  // The pool and its io_context are destroyed: dropping the deadline later is harmless.
  outliving.Cancel();
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace norrix::task
