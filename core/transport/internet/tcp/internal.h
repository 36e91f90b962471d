#pragma once
// The pieces of the TCP transport that its registration ties together.

#include "core/transport/internet/dialer.h"
#include "core/transport/internet/listener.h"

namespace norrix::transport::internet::tcp {

Awaitable<Result<ConnectionPtr>> Dial(session::Context ctx, net::Destination dest,
                                      StreamSettings settings);

Result<ListenerPtr> Listen(session::Context ctx, net::Address address, net::Port port,
                           StreamSettings settings, ConnHandler handler);

}  // namespace norrix::transport::internet::tcp
