#pragma once
// The dispatcher an inbound handler hands to every one of its proxies.
//
// It is the multiplexing server (core/common/mux/server.h), which unpacks multiplexed
// connections, in front of the Instance's routing Dispatcher (found through RequireFeatures, so
// it works whether the dispatcher feature is registered before or after the handler is made).

#include <memory>

#include "core/common/session/context.h"
#include "core/features/routing/dispatcher.h"

namespace norrix::app::proxyman::inbound {

// The dispatcher for one inbound handler made in `ctx` (a creator context carrying the
// Instance). Until the Instance has a routing Dispatcher, Dispatch fails with
// "routing dispatcher not available".
std::shared_ptr<features::routing::Dispatcher> NewHandlerDispatcher(const session::Context& ctx);

}  // namespace norrix::app::proxyman::inbound
