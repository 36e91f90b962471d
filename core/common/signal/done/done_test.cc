#include "core/common/signal/done/done.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "core/common/task/loops.h"
#include "core/common/task/testing.h"

namespace norrix::signal::done {
namespace {

using task::testing::Await;
using task::testing::RunSync;
using task::testing::Spawn;
using namespace std::chrono_literals;

TEST(DoneTest, CloseReleasesEveryWaiterBeforeAndAfterIt) {
  task::Loops pool(3);
  pool.Start();
  Instance d;
  EXPECT_FALSE(d.Done());
  std::vector<std::future<Error>> before;
  for (int i = 0; i < 3; ++i) {
    before.push_back(Spawn(pool.Next(), [&]() { return d.Wait(); }));
  }
  EXPECT_EQ(before[0].wait_for(20ms), std::future_status::timeout);
  // Concurrent closes close it once; each returns none.
  std::vector<std::thread> closers;
  for (int i = 0; i < 2; ++i) closers.emplace_back([&] { EXPECT_FALSE(d.Close()); });
  for (auto& t : closers) t.join();
  EXPECT_TRUE(d.Done());
  for (auto& f : before) EXPECT_FALSE(Await(std::move(f)));
  // Closed for ever: later waits return at once, also with a zero timeout.
  EXPECT_FALSE(RunSync(pool.Next(), [&]() { return d.Wait({.timeout = Duration::zero()}); }));
  EXPECT_FALSE(d.Close());
  EXPECT_TRUE(d.Done());
  pool.Stop();
}

}  // namespace
}  // namespace norrix::signal::done
