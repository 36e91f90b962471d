#pragma once
// Incoming connections: the running listener, the handler it feeds, the registry of listen
// functions keyed by protocol name, and ListenTCP, the entry point of inbound stream workers.

#include <functional>
#include <memory>
#include <string>

#include "core/common/errors/errors.h"
#include "core/common/net/address.h"
#include "core/common/net/destination.h"
#include "core/common/net/port.h"
#include "core/common/session/context.h"
#include "core/transport/internet/config.h"
#include "core/transport/internet/connection.h"

namespace norrix::transport::internet {

// Called once per accepted connection, from the listener's accept task; from then on the handler
// owns the connection. It must not wait: start a task for the connection and return.
using ConnHandler = std::function<void(std::shared_ptr<Connection>)>;

// A running transport listener.
class Listener {
 public:
  virtual ~Listener() = default;
  // The local address (a listener without an IP address, such as a Unix socket, gives the
  // destination its socket address maps to).
  virtual net::Destination Addr() const = 0;
  // Stops accepting and releases the socket. Idempotent; callable from any thread. Connections
  // already handed to the handler are not touched.
  virtual Error Close() = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

// A transport's listen function. `settings` is never null here.
using ListenFunc =
    std::function<Result<ListenerPtr>(session::Context ctx, net::Address address, net::Port port,
                                      StreamSettings settings, ConnHandler handler)>;

// Registers a transport's listen function; a second one under the name fails with
// "<name> listener already registered." (Error). Only during start-up registration.
Error RegisterTransportListener(std::string name, ListenFunc listen);

// The inbound entry point of stream workers: settings made from nothing when absent, the domain
// "localhost" replaced by 127.0.0.1, then the listen function of the protocol
// ("<name> listener not registered."). Its failure is wrapped as
// "failed to listen on address: <address>:<port>".
Result<ListenerPtr> ListenTCP(session::Context ctx, net::Address address, net::Port port,
                              StreamSettings settings, ConnHandler handler);

}  // namespace norrix::transport::internet
