#pragma once
// The router: picks the outbound handler of a session.

#include <string>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/session/context.h"
#include "core/features/feature.h"

namespace norrix::features::routing {

class Router : public Feature {
 public:
  // The outbound tag for the session in `ctx` (which carries its Inbound and Outbound records),
  // or an error. The shared no-decision error means "no rule decided": the caller takes its
  // default outbound handler.
  virtual Awaitable<Result<std::string>> PickRoute(session::Context ctx) = 0;
};

inline TypeKey RouterType() { return TypeOf<Router>(); }

}  // namespace norrix::features::routing
