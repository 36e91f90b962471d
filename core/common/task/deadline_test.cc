#include "core/common/task/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "core/common/task/loops.h"

namespace norrix::task {
namespace {

using namespace std::chrono_literals;
using Clock = Deadline::Clock;

// Two started loops, and which deadlines set on them ran, in order, and when.
struct Record {
  explicit Record(size_t expect) : expect(expect) { pool.Start(); }
  ~Record() { pool.Stop(); }

  std::function<void()> Call(int n) {
    return [this, n] {
      std::lock_guard lock(mu);
      order.push_back(n);
      at.push_back(Clock::now());
      if (order.size() == expect) all.set_value();
    };
  }
  // Whether the expected number of calls ran in time.
  bool AllRan() { return done.wait_for(20s) == std::future_status::ready; }

  Loops pool{2};
  const Clock::time_point start = Clock::now();
  const size_t expect;
  std::mutex mu;
  std::vector<int> order;
  std::vector<Clock::time_point> at;
  std::promise<void> all;
  std::future<void> done = all.get_future();
};

TEST(DeadlineTest, RunsDueCallsInTimeOrderAndNeverDroppedOnes) {
  Record run(3);
  // Time order holds among the calls of one loop (each loop has its own list).
  const Executor ex = run.pool.Next();
  const Clock::time_point start = run.start;
  // The list's timer first waits for the far one: the nearer ones set later must still run on
  // time, not when the far one is due.
  Deadline far, near, dropped, replaced, middle;
  // Set from the loop itself, so that none is due before the cancel and the replacement below.
  std::promise<void> set;
  asio::post(ex, [&] {
    far.Set(ex, start + 60s, run.Call(9));
    near.Set(ex, start + 20ms, run.Call(1));
    dropped.Set(ex, start + 10ms, run.Call(8));
    replaced.Set(ex, start + 5ms, run.Call(7));
    middle.Set(ex, start + 40ms, run.Call(3));
    dropped.Cancel();
    replaced.Set(ex, start + 30ms, run.Call(2));  // replaces the 5 ms call
    set.set_value();
  });
  set.get_future().wait();
  ASSERT_TRUE(run.AllRan());
  std::lock_guard lock(run.mu);
  EXPECT_EQ(run.order, (std::vector<int>{1, 2, 3}));
  const Clock::duration due[] = {20ms, 30ms, 40ms};
  for (size_t i = 0; i < run.at.size(); ++i) EXPECT_GE(run.at[i] - start, due[i]) << i;
}

TEST(DeadlineTest, ACallSetInThePlaceOfRemovedOnesRunsAtItsOwnTime) {
  Record run(2);
  auto ex = run.pool.Next();
  const Clock::time_point start = run.start;
  // Many more replaced calls than the list keeps places for: later calls take their places.
  Deadline a, b;
  for (int i = 0; i < 200; ++i) {
    a.Set(ex, start + 1h + i * 1ms, run.Call(100 + i));
    b.Set(ex, start + 2h - i * 1ms, run.Call(300 + i));
  }
  a.Set(ex, start + 30ms, run.Call(2));
  b.Set(ex, start + 10ms, run.Call(1));
  ASSERT_TRUE(run.AllRan());
  std::lock_guard lock(run.mu);
  EXPECT_EQ(run.order, (std::vector<int>{1, 2}));
  EXPECT_GE(run.at[0] - start, 10ms);
  EXPECT_GE(run.at[1] - start, 30ms);
}

TEST(DeadlineTest, CallsRunOnEachOfPoolsMadeOneAfterAnother) {
  // Each pool takes the place of the one before (very likely at the same address): a call set
  // from this thread goes to the live pool's lists, not to the gone pool's.
  for (int round = 0; round < 3; ++round) {
    Loops pool(1);
    pool.Start();
    std::promise<void> ran;
    Deadline d;
    d.Set(pool.Next(), Clock::now() + 1ms, [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(20s), std::future_status::ready) << round;
    pool.Stop();
  }
}

TEST(DeadlineTest, CallsOfAContextThatIsGoneNeverRun) {
  std::atomic<int> calls{0};
  Deadline outliving;
  {
    Loops pool(1);
    pool.Start();
    Deadline gone;
    gone.Set(pool.Next(), Clock::now() + 1h, [&calls] { calls.fetch_add(1); });
    outliving.Set(pool.Next(), Clock::now() + 1h, [&calls] { calls.fetch_add(1); });
    pool.Stop();
  }
  // The pool and its io_context are destroyed: dropping the deadline later is harmless.
  outliving.Cancel();
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace norrix::task
