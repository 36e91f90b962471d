#pragma once
// The router used when no routing app is configured: it never decides, so every session takes the
// default outbound handler.

#include "core/features/routing/router.h"

namespace norrix::features::routing {

// The shared no-decision error, "not enough information for making a decision". Compared by
// identity: return this very value, never a copy.
// TODO: one value with the common library's no-decision error once that is available.
const Error& NoDecisionError();

class DefaultRouter final : public Router {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  TypeKey Type() const override { return RouterType(); }
  Awaitable<Result<std::string>> PickRoute(session::Context ctx) override;
};

}  // namespace norrix::features::routing
