#pragma once
// The sniffing settings a session carries: the inbound worker stores its handler's settings, the
// dispatcher reads them.

#include "core/app/proxyman/config.pb.h"
#include "core/common/session/context.h"

namespace norrix::app::proxyman {

using SniffingConfig = ::norrix::core::app::proxyman::SniffingConfig;

// A child context carrying the settings.
session::Context ContextWithSniffingConfig(const session::Context& ctx, SniffingConfig config);
// The settings the context carries, or null. The pointer lives as long as the context does.
const SniffingConfig* SniffingConfigFromContext(const session::Context& ctx);

}  // namespace norrix::app::proxyman
