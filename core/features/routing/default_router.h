#pragma once
// The router used when no routing app is configured: it never decides (the shared no-decision
// error), so every session takes the default outbound handler.

#include "core/features/routing/router.h"

namespace norrix::features::routing {

class DefaultRouter final : public Router {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  TypeKey Type() const override { return RouterType(); }
  Awaitable<Result<std::string>> PickRoute(session::Context ctx) override;
};

}  // namespace norrix::features::routing
