#include "core/common/signal/pubsub/pubsub.h"

#include <gtest/gtest.h>

#include "core/common/task/loops.h"
#include "core/common/task/testing.h"

namespace norrix::signal::pubsub {
namespace {

using task::testing::Await;
using task::testing::RunSync;
using task::testing::Spawn;
using namespace std::chrono_literals;

constexpr WaitOptions kPoll{.timeout = Duration::zero()};

class PubSubTest : public ::testing::Test {
 protected:
  PubSubTest() : pool_(2) {
    pool_.Start();
    service_ = NewService(pool_.Next());
  }
  ~PubSubTest() override {
    service_.reset();
    pool_.Stop();
  }
  Result<Value> Take(Subscriber& s, WaitOptions opts = kPoll) {
    return RunSync(pool_.Next(), [&]() { return s.Wait(opts); });
  }
  static int IntOf(const Result<Value>& r) { return std::any_cast<int>(**r); }

  task::Loops pool_;
  std::shared_ptr<Service> service_;
};

TEST_F(PubSubTest, EverySubscriberGetsTheSameValueInOrder) {
  service_->Publish("a", 0);  // nobody listens yet: lost
  auto s1 = service_->Subscribe("a");
  auto s2 = service_->Subscribe("a");
  auto other = service_->Subscribe("b");
  service_->Publish("a", 1);
  service_->Publish("a", 2);
  auto r1 = Take(*s1);
  auto r2 = Take(*s2);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(IntOf(r1), 1);
  EXPECT_EQ(*r1, *r2);  // one shared value, not copies
  EXPECT_EQ(IntOf(Take(*s1)), 2);
  EXPECT_EQ(Take(*s1).error(), ErrWaitTimeout());
  EXPECT_EQ(Take(*other).error(), ErrWaitTimeout());
}

TEST_F(PubSubTest, WaitingSubscriberIsWokenByAPublish) {
  auto s = service_->Subscribe("name");
  auto waiting = Spawn(pool_.Next(), [&]() { return s->Wait(); });
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  service_->Publish("name", 7);
  auto r = Await(std::move(waiting));
  ASSERT_TRUE(r);
  EXPECT_EQ(IntOf(r), 7);
}

TEST_F(PubSubTest, FullQueueDropsTheValueForThatSubscriberOnly) {
  auto slow = service_->Subscribe("n");
  for (int i = 0; i < 16; ++i) service_->Publish("n", i);
  auto late = service_->Subscribe("n");
  service_->Publish("n", 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(IntOf(Take(*slow)), i);
  EXPECT_EQ(Take(*slow).error(), ErrWaitTimeout());
  EXPECT_EQ(IntOf(Take(*late)), 16);
}

TEST_F(PubSubTest, ClosedSubscriberReceivesNothing) {
  auto s = service_->Subscribe("n");
  auto waiting = Spawn(pool_.Next(), [&]() { return s->Wait(); });
  EXPECT_FALSE(s->Close());
  EXPECT_FALSE(s->Close());
  EXPECT_TRUE(s->IsClosed());
  EXPECT_EQ(Await(std::move(waiting)).error(), ErrSubscriberClosed());
  service_->Publish("n", 1);  // still listed until the clean-up
  EXPECT_EQ(Take(*s).error(), ErrSubscriberClosed());
}

TEST_F(PubSubTest, CleanupDropsClosedSubscribersThenStops) {
  auto a = service_->Subscribe("a");
  auto b = service_->Subscribe("b");
  auto keep = service_->Subscribe("b");
  a->Close();
  b->Close();
  EXPECT_FALSE(service_->Cleanup());  // "a" goes, "b" keeps one
  service_->Publish("b", 1);
  EXPECT_EQ(IntOf(Take(*keep)), 1);
  keep->Close();
  EXPECT_FALSE(service_->Cleanup());  // now empty
  Error err = service_->Cleanup();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "nothing to do");
  // A later subscription works as before.
  auto again = service_->Subscribe("b");
  service_->Publish("b", 2);
  EXPECT_EQ(IntOf(Take(*again)), 2);
}

// With a short interval the periodic clean-up drops closed subscribers by itself (the service
// then holds no reference to them), stops once the map is empty, and the next Subscribe starts
// it again.
TEST_F(PubSubTest, PeriodicCleanupRunsAndRestarts) {
  auto service = NewService(pool_.Next(), 1ms);
  for (int round = 0; round < 2; ++round) {
    auto s = service->Subscribe("n");
    s->Close();
    RunSync(pool_.Next(), [&]() -> Awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer tick(ex);
      while (s.use_count() > 1) {
        tick.expires_after(1ms);
        co_await tick.async_wait(kUseTuple);
      }
      // Give the clean-up time to find the map empty and stop.
      tick.expires_after(20ms);
      co_await tick.async_wait(kUseTuple);
    });
  }
}

}  // namespace
}  // namespace norrix::signal::pubsub
