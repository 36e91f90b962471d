/*
 * Checks lookup, cancellation and waiting through the public calls of Context. All cases but the
 * last run on one thread, where callbacks are finished when Cancel returns, so plain counters and
 * vectors are enough. The last one waits on a loop pool and cancels from another thread.
 */
#include "core/common/session/context.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "core/common/task/loops.h"

namespace norrix::session {
namespace {

TEST(ContextTest, ValuesAreScopedToChildren) {
  Context root;
  Context a = root.WithValue<int>(1);
  // The chain of b is "x", then 2, then 1: the int lookup passes the string node and stops at 2.
  Context b = a.WithValue<int>(2).WithValue<std::string>("x");
  EXPECT_EQ(root.Value<int>(), nullptr);
  EXPECT_EQ(*a.Value<int>(), 1);
  EXPECT_EQ(*b.Value<int>(), 2);
  EXPECT_EQ(*b.Value<std::string>(), "x");
}

TEST(ContextTest, ValuesOfAlikeTypesStayApart) {
  // Same layout, same contents: only the type tells them apart.
  struct First {
    int v;
  };
  struct Second {
    int v;
  };
  Context c = Context().WithValue(First{7});
  EXPECT_EQ(c.Value<Second>(), nullptr);
  ASSERT_NE(c.Value<First>(), nullptr);
  EXPECT_EQ(c.Value<First>()->v, 7);
  c = c.WithValue(Second{8});
  EXPECT_EQ(c.Value<First>()->v, 7);
  EXPECT_EQ(c.Value<Second>()->v, 8);
  // A value stored as const is found as the plain type.
  EXPECT_EQ(*Context().WithValue<const int>(5).Value<int>(), 5);
}

TEST(ContextTest, CancelReachesChildrenOnceWithReason) {
  Context root = Context().WithCancel();
  Context child = root.WithCancel();
  // Shares the child's cancellation state, so the callback registered through it is reached from
  // root by way of child.
  Context sibling_value = child.WithValue<int>(3);
  int calls = 0;
  auto reg = sibling_value.OnCancel([&] { ++calls; });
  root.Cancel(errors::New("first"));
  root.Cancel(errors::New("second"));
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().String(), "first");
  EXPECT_EQ(calls, 1);
  // A child made after the parent is cancelled starts cancelled.
  EXPECT_TRUE(root.WithCancel().Done());
  // Cancelling a child leaves the parent alone.
  Context p = Context().WithCancel();
  p.WithCancel().Cancel();
  EXPECT_FALSE(p.Done());
}

TEST(ContextTest, DeregisteredCallbackDoesNotRun) {
  Context c = Context().WithCancel();
  int calls = 0;
  {
    auto reg = c.OnCancel([&] { ++calls; });
  }
  c.Cancel();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(c.Err(), CanceledError());
}

TEST(ContextTest, ManyCallbacksAndChildrenEachRunOnceInOrder) {
  // A fresh root is a session's own cancellation.
  Context c;
  std::vector<int> ran;
  std::vector<CancelRegistration> regs;
  // Six callbacks and, below, several children outgrow the inline room of both lists, so the order
  // must survive the move to the heap.
  for (int i = 0; i < 6; ++i) regs.push_back(c.OnCancel([&ran, i] { ran.push_back(i); }));
  regs[1].Reset();
  // Assigning an empty registration deregisters as Reset does; with 1 and 4 gone, 0, 2, 3 and 5
  // remain.
  regs[4] = CancelRegistration();
  std::vector<Context> kids;
  for (int i = 0; i < 4; ++i) kids.push_back(c.WithCancel());
  // The parent's list keeps an expired entry for this child until the next WithCancel prunes it.
  kids.erase(kids.begin() + 1);  // a child that is gone
  kids.push_back(c.WithCancel());
  c.Cancel(errors::New("end"));
  EXPECT_EQ(ran, (std::vector<int>{0, 2, 3, 5}));
  for (const Context& k : kids) EXPECT_EQ(k.Err().String(), "end");
}

TEST(ContextTest, WaitEndsWhenCancelledFromAnotherThread) {
  task::Loops pool(2);
  pool.Start();
  Context c = Context().WithCancel();
  std::promise<void> done;
  asio::co_spawn(
      pool.Next(),
      [c, &done]() -> Awaitable<void> {
        co_await c.Wait();
        done.set_value();
      },
      asio::detached);
  // May come before or after the coroutine reaches Wait; both orders have to end it.
  std::thread([c] { c.Cancel(); }).join();
  // The limit turns a missed wake-up into a failed check instead of an endless wait.
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  pool.Stop();
}

}  // namespace
}  // namespace norrix::session
