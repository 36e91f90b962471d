#include "core/common/task/spawn.h"

#include <gtest/gtest.h>

#include <exception>

#include "core/common/task/io_pool.h"

namespace norrix::task {
namespace {

// A run spawned from within its strand that never waits: with EndOnTheSpot its completion runs
// inside the spawning call, without a further trip through the queue; without it, it is queued.
// A run that waited first ends as it always did.
TEST(EndOnTheSpotTest, ARunThatNeverWaitedEndsInsideTheSpawn) {
  struct Case {
    bool waits_first;
    bool end_on_the_spot;
    bool ended_inside;
  };
  for (const Case c :
       {Case{false, true, true}, Case{false, false, false}, Case{true, true, false}}) {
    SCOPED_TRACE(testing::Message() << c.waits_first << c.end_on_the_spot);
    asio::io_context io;
    Executor strand = NewSessionStrand(io);
    bool ended = false;
    bool ended_inside = false;
    asio::post(strand, [&] {
      asio::co_spawn(
          strand,
          [&]() -> Awaitable<void> {
            if (c.waits_first) co_await asio::post(asio::use_awaitable);
            if (c.end_on_the_spot) co_await EndOnTheSpot();
          },
          [&](std::exception_ptr e) {
            EXPECT_FALSE(e);
            ended = true;
          });
      ended_inside = ended;
    });
    io.run();
    EXPECT_TRUE(ended);
    EXPECT_EQ(ended_inside, c.ended_inside);
  }
}

}  // namespace
}  // namespace norrix::task
