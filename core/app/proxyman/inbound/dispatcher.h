#pragma once
// The dispatcher an inbound handler hands to every one of its proxies.
//
// It stands in front of the Instance's routing Dispatcher (found through RequireFeatures, so it
// works whether the dispatcher feature is registered before or after the handler is made) and
// passes each session on. The multiplexing server takes this place once it exists: it is a
// routing Dispatcher that catches the multiplexed connections and forwards everything else, so
// the handlers and workers only ever see this one seam.

#include <memory>

#include "core/common/session/context.h"
#include "core/features/routing/dispatcher.h"

namespace norrix::app::proxyman::inbound {

// The dispatcher for one inbound handler made in `ctx` (a creator context carrying the
// Instance). Until the Instance has a routing Dispatcher, Dispatch fails with
// "routing dispatcher not available".
std::shared_ptr<features::routing::Dispatcher> NewHandlerDispatcher(const session::Context& ctx);

}  // namespace norrix::app::proxyman::inbound
