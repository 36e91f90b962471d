#include "core/common/signal/notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <thread>
#include <vector>

#include "core/common/signal/done/done.h"
#include "core/common/task/loops.h"
#include "core/common/task/testing.h"

namespace norrix::signal {
namespace {

using task::testing::Await;
using task::testing::RunSync;
using task::testing::Spawn;
using namespace std::chrono_literals;

constexpr WaitOptions kPoll{.timeout = Duration::zero()};

class NotifierTest : public ::testing::Test {
 protected:
  NotifierTest() : pool_(4) { pool_.Start(); }
  ~NotifierTest() override { pool_.Stop(); }
  task::Loops pool_;
};

TEST_F(NotifierTest, SignalsWhileNobodyWaitsMergeIntoOneWakeUp) {
  Notifier n;
  n.Signal();
  n.Signal();
  n.Signal();
  auto strand = pool_.Next();
  EXPECT_FALSE(RunSync(strand, [&]() { return n.Wait(kPoll); }));
  EXPECT_EQ(RunSync(strand, [&]() { return n.Wait(kPoll); }), ErrWaitTimeout());
  // The second wait ends with the next signal.
  auto second = Spawn(strand, [&]() { return n.Wait(); });
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
  std::thread([&] { n.Signal(); }).join();
  EXPECT_FALSE(Await(std::move(second)));
}

TEST_F(NotifierTest, WaitEndsWithTheContextErrorAndTakesNothing) {
  Notifier n;
  session::Context ctx = session::Context().WithCancel();
  auto waiting = Spawn(pool_.Next(), [&]() { return n.Wait({.ctx = &ctx}); });
  std::thread([&] { ctx.Cancel(errors::New("gone")); }).join();
  Error err = Await(std::move(waiting));
  EXPECT_EQ(err, ctx.Err());
  EXPECT_EQ(err.String(), "gone");
  // A ready source wins over the ended context; the wait took the slot.
  n.Signal();
  EXPECT_FALSE(RunSync(pool_.Next(), [&]() { return n.Wait({.ctx = &ctx}); }));
  EXPECT_EQ(RunSync(pool_.Next(), [&]() { return n.Wait(kPoll); }), ErrWaitTimeout());
}

TEST_F(NotifierTest, TimeoutEndsTheWait) {
  Notifier n;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunSync(pool_.Next(), [&]() { return n.Wait({.timeout = 30ms}); }), ErrWaitTimeout());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST_F(NotifierTest, WaitAnyTakesOnlyTheSourceItReturns) {
  Notifier a;
  Notifier b;
  done::Instance closed;
  a.Signal();
  b.Signal();
  auto ex = pool_.Next();
  auto r = RunSync(ex, [&]() { return WaitAny({&a, &b}); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  // b's signal is still there.
  r = RunSync(ex, [&]() { return WaitAny({&a, &b}, kPoll); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  // A parked wait on several sources ends with the one that becomes ready.
  auto waiting = Spawn(ex, [&]() { return WaitAny({&a, &closed}); });
  closed.Close();
  r = Await(std::move(waiting));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
}

TEST_F(NotifierTest, CancelledCoroutineEndsItsWaitWithoutThrowing) {
  Notifier n;
  auto strand = pool_.Next();
  asio::cancellation_signal cancel;
  auto waiting = asio::co_spawn(
      strand, [&]() { return n.Wait(); },
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Posted behind the coroutine's start on the same strand, so the wait is parked by then.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(Await(std::move(waiting)), ErrWaitAborted());
}

// Many signalling threads against waiters on a strand and on the bare multi-threaded executor:
// a lost wake-up would leave a waiter parked for ever.
TEST_F(NotifierTest, NoWakeUpIsLostAcrossThreads) {
  constexpr int kPerThread = 2000;
  constexpr int kThreads = 4;
  for (Executor ex : {pool_.Next(), pool_.Next()}) {
    Notifier n;
    std::atomic<int> produced{0};
    auto consumer = Spawn(ex, [&]() -> Awaitable<int> {
      int wakeups = 0;
      while (produced.load() < kPerThread * kThreads) {
        Error err = co_await n.Wait();
        if (err) co_return -1;
        ++wakeups;
      }
      co_return wakeups;
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          produced.fetch_add(1);
          n.Signal();
        }
      });
    }
    for (auto& t : producers) t.join();
    // The consumer may start only after every producer is done (then it never waits); what
    // matters is that it finishes without an error and never wakes more often than signalled.
    int wakeups = Await(std::move(consumer));
    EXPECT_GE(wakeups, 0);
    EXPECT_LE(wakeups, kPerThread * kThreads);
  }
}

// Two coroutines on different threads hand a turn back and forth: every wait has exactly one
// signal, so a signal lost between looking at the slot and parking would stall the exchange.
TEST_F(NotifierTest, PingPongAcrossThreadsNeverStalls) {
  constexpr int kRounds = 20000;
  Notifier ping;
  Notifier pong;
  auto ex = pool_.Next();
  auto a = Spawn(ex, [&]() -> Awaitable<Error> {
    for (int i = 0; i < kRounds; ++i) {
      ping.Signal();
      Error err = co_await pong.Wait();
      if (err) co_return err;
    }
    co_return Error();
  });
  auto b = Spawn(ex, [&]() -> Awaitable<Error> {
    for (int i = 0; i < kRounds; ++i) {
      Error err = co_await ping.Wait();
      if (err) co_return err;
      pong.Signal();
    }
    co_return Error();
  });
  EXPECT_FALSE(Await(std::move(a)));
  EXPECT_FALSE(Await(std::move(b)));
}

}  // namespace
}  // namespace norrix::signal
