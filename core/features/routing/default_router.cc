#include "core/features/routing/default_router.h"

namespace norrix::features::routing {

const Error& NoDecisionError() {
  static const Error* err = new Error(errors::New("not enough information for making a decision"));
  return *err;
}

Awaitable<Result<std::string>> DefaultRouter::PickRoute(session::Context) {
  co_return std::unexpected(NoDecisionError());
}

}  // namespace norrix::features::routing
