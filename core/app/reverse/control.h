#pragma once
// What the two ends of a reverse connection share: the control session's address and the
// messages sent on it.
//
// The portal opens one session on every bridge connection toward the internal domain (a name
// under the reserved .invalid domain, so nobody routes it by mistake) and sends a Control message
// there, one per packet, every heartbeat: the connection's state, padded with random bytes.

#include <string>
#include <string_view>

#include "core/app/reverse/config.pb.h"
#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/net/destination.h"

namespace norrix::app::reverse {

inline constexpr errors::Component newError{"core/app/reverse"};

using Config = ::norrix::core::app::reverse::Config;
using BridgeConfig = ::norrix::core::app::reverse::BridgeConfig;
using PortalConfig = ::norrix::core::app::reverse::PortalConfig;
using Control = ::norrix::core::app::reverse::Control;

inline constexpr std::string_view kReverseInternalDomain = "control.reverse.norrix.invalid";
// Each direction of the control session holds at most this much.
inline constexpr int32_t kControlPipeLimit = 16384;

// The loop the caller runs on, else one of the default loops.
Executor HereOrAnyLoop();

// Whether the destination's address is the internal domain (port and network not compared).
bool IsInternalDomain(const net::Destination& dest);

// 0 to 63 bytes of padding from the cryptographic random source.
void FillInRandom(Control& msg);

// The message's wire form: ACTIVE and empty padding are not written, so 0 to 68 bytes.
std::string EncodeControl(const Control& msg);

}  // namespace norrix::app::reverse
