/*
 * Runs PickRoute on a local io_context and checks that it fails with the shared no-decision error,
 * with its text and severity.
 */
#include "core/features/routing/default_router.h"

#include <gtest/gtest.h>

#include "core/common/registry.h"
#include "core/features/routing/dispatcher.h"

namespace norrix::features::routing {
namespace {

TEST(DefaultRouterTest, NeverDecides) {
  DefaultRouter router;
  EXPECT_EQ(router.Type(), RouterType());
  EXPECT_NE(router.Type(), DispatcherType());
  asio::io_context io;
  std::optional<Result<std::string>> got;
  asio::co_spawn(
      io, [&]() -> Awaitable<void> { got = co_await router.PickRoute(session::Context()); },
      asio::detached);
  // Returns when the coroutine has finished. got stays empty if no result was stored, which the
  // outer has_value() tells apart from a Result holding an error.
  io.run();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), common::NoDecisionError());  // the very shared value
  EXPECT_EQ(got->error().String(), "not enough information for making a decision");
  EXPECT_EQ(got->error().Severity(), log::Severity::kInfo);
}

}  // namespace
}  // namespace norrix::features::routing
