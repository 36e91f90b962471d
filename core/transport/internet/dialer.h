#pragma once
// Outgoing connections: the interface an outbound proxy dials through, the registry of dial
// functions keyed by protocol name, and Dial, the entry point that picks the transport.

#include <functional>
#include <memory>
#include <string>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/net/address.h"
#include "core/common/net/destination.h"
#include "core/common/session/context.h"
#include "core/transport/internet/config.h"
#include "core/transport/internet/connection.h"

namespace norrix::transport::internet {

using ConnectionPtr = std::shared_ptr<Connection>;

// What an outbound proxy dials through (the outbound handler implements it).
class Dialer {
 public:
  virtual ~Dialer() = default;
  // The send-through address, or no address.
  virtual net::Address Address() const = 0;
  virtual Awaitable<Result<ConnectionPtr>> Dial(session::Context ctx, net::Destination dest) = 0;
};

// A transport's dial function. `settings` may be null (the UDP transport is called so). The dial
// ends, with the context's error, when `ctx` is cancelled.
using DialFunc = std::function<Awaitable<Result<ConnectionPtr>>(
    session::Context ctx, net::Destination dest, StreamSettings settings)>;

// Registers a transport's dial function; a second one under the name fails with
// "<name> dialer already registered" (Error). Only during start-up registration.
Error RegisterTransportDialer(std::string name, DialFunc dial);

// The outbound entry point:
//  * TCP: settings made from nothing when absent ("failed to create default stream settings"),
//    then the dial function of their protocol ("<name> dialer not registered");
//  * UDP: always the "udp" dial function, with the settings as given ("UDP dialer not registered");
//  * any other network: "unknown network <enum name>".
Awaitable<Result<ConnectionPtr>> Dial(session::Context ctx, net::Destination dest,
                                      StreamSettings settings);

}  // namespace norrix::transport::internet
