#pragma once
// The deprecated global transport settings as they appear in the top-level configuration.

#include "core/transport/config.pb.h"

namespace norrix::transport {

using Config = ::norrix::core::transport::Config;

// Replaces the process-wide transport settings with the message's list when the message is
// present; does nothing otherwise. Called once while the server is built, before any handler
// resolves its stream settings.
void Apply(const Config* config);

}  // namespace norrix::transport
