#pragma once
// The dispatcher: opens a session toward a destination.

#include "core/common/errors/errors.h"
#include "core/common/net/destination.h"
#include "core/common/session/context.h"
#include "core/features/feature.h"
#include "core/transport/link.h"

namespace norrix::features::routing {

class Dispatcher : public Feature {
 public:
  // Opens a session toward `dest` and returns its inbound side at once; routing and relaying run
  // on their own task.
  virtual Result<transport::Link> Dispatch(session::Context ctx, const net::Destination& dest) = 0;
};

inline TypeKey DispatcherType() { return TypeOf<Dispatcher>(); }

}  // namespace norrix::features::routing
