/*
 * Ends the coroutine at once with the shared no-decision error, whatever the context holds;
 * nothing is awaited.
 */
#include "core/features/routing/default_router.h"

#include "core/common/registry.h"

namespace norrix::features::routing {

Awaitable<Result<std::string>> DefaultRouter::PickRoute(session::Context) {
  co_return std::unexpected(common::NoDecisionError());
}

}  // namespace norrix::features::routing
