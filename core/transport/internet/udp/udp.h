#pragma once
// The "udp" transport: its settings creator and its dial function (every outbound connection to a
// UDP destination goes through it), and ListenUDP, which opens a hub on a listening socket.

#include <memory>
#include <vector>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/net/address.h"
#include "core/common/net/destination.h"
#include "core/common/net/port.h"
#include "core/common/session/context.h"
#include "core/transport/internet/config.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/udp/config.pb.h"
#include "core/transport/internet/udp/hub.h"

namespace norrix::transport::internet::udp {

using Config = ::norrix::core::transport::internet::udp::Config;

// A connected UDP socket toward the destination, opened by the system dialer with the settings'
// socket options (none when there are no settings).
Awaitable<Result<ConnectionPtr>> DialUDP(session::Context ctx, net::Destination dest,
                                         StreamSettings settings);

// A hub on the address's IP and the port: capacity 256 unless an option says otherwise, original
// destinations read when the socket settings ask for them (the system listener then asks the
// kernel for them too).
Result<std::shared_ptr<Hub>> ListenUDP(const session::Context& ctx, const net::Address& address,
                                       net::Port port, const StreamSettings& settings,
                                       const std::vector<HubOption>& options = {});

// Registers the "udp" settings creator and dial function.
void Register();

}  // namespace norrix::transport::internet::udp
