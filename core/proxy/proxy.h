#pragma once
// The interfaces through which the handler layer drives the proxy protocols. A protocol is built
// from its own configuration message through the config-creator registry; the handler that owns
// it knows it only through these interfaces.
//
// One proxy instance serves many sessions at once (every connection and UDP session of its
// handler, every session of its outbound handler), and users are added and removed while sessions
// run: implementations are safe for concurrent use.
//
// A proxy may also be common::Closable. The workers of an always-on inbound handler share one
// proxy instance and each closes it once, so a proxy's Close must tolerate repeated calls.

#include <memory>
#include <string_view>
#include <vector>

#include "core/common/asio.h"
#include "core/common/common.h"
#include "core/common/errors/errors.h"
#include "core/common/net/network.h"
#include "core/common/session/context.h"
#include "core/features/routing/dispatcher.h"
#include "core/transport/internet/connection.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/link.h"

namespace norrix::protocol {
struct MemoryUser;
}

namespace norrix::proxy {

// The server side of a proxy protocol.
class Inbound : public virtual common::Object {
 public:
  ~Inbound() override = default;

  // The networks the proxy serves. Its handler builds, per port, a TCP worker when TCP is listed
  // and a UDP worker when UDP is listed; other values are ignored.
  virtual std::vector<net::Network> Network() const = 0;

  // Serves one accepted stream connection (network TCP) or one UDP session (network UDP) and
  // returns when the session is over: none on a normal end, else the error that ended it.
  //
  // `ctx` is the session context the worker made: a new session ID, the Inbound record, the
  // Outbound record when the original destination of redirected traffic is known, and (TCP only)
  // the handler's sniffing settings. For UDP, `conn` is the worker's per-session connection: read
  // it with ReadMultiBuffer (one buffer per datagram); each Write sends one datagram back to the
  // client. Sessions are opened toward their targets through `dispatcher`. `ctx` names the
  // session (proxy::Session) whose end closes `conn` (and, for TCP, cancels `ctx`): a relay that
  // takes it over (proxy::RunRelay) ends it; otherwise the worker ends it with what Process
  // returns.
  virtual Awaitable<Error> Process(session::Context ctx, net::Network network,
                                   std::shared_ptr<transport::internet::Connection> conn,
                                   std::shared_ptr<features::routing::Dispatcher> dispatcher) = 0;
};

// The client side of a proxy protocol.
class Outbound : public virtual common::Object {
 public:
  ~Outbound() override = default;

  // Relays one session: reads the uplink from link.reader and writes the downlink to
  // link.writer, reaching the next hop through `dialer` (the outbound handler that owns the
  // proxy). `ctx` carries the session ID, the Inbound record when there is one, and the Outbound
  // record whose target is the destination. The dialer outlives the call (not tasks the proxy
  // leaves running after it). `ctx` names the session (proxy::Session) whose end closes
  // link.writer (end of stream) or, on an error, interrupts it: a relay that takes it over
  // (proxy::RunRelay) ends it; otherwise the handler ends it with what Process returns.
  virtual Awaitable<Error> Process(session::Context ctx, transport::Link link,
                                   transport::internet::Dialer& dialer) = 0;
  // Whether Process may claim the inbound's offer of its client socket (proxy::OfferedClient):
  // it passes the link's bytes to the next hop as they are. By default no.
  virtual bool TakesClientSocket() const { return false; }
};

// An inbound proxy whose users can be changed while it runs.
class UserManager : public virtual common::Object {
 public:
  ~UserManager() override = default;
  virtual Error AddUser(session::Context ctx, std::shared_ptr<const protocol::MemoryUser> user) = 0;
  // The e-mail names the user.
  virtual Error RemoveUser(session::Context ctx, std::string_view email) = 0;
};

// An inbound handler that exposes its (single) proxy instance through GetInbound. (The interface
// cannot carry its operation's name: in C++ that would be a constructor.)
class InboundGetter : public virtual common::Object {
 public:
  ~InboundGetter() override = default;
  virtual std::shared_ptr<Inbound> GetInbound() const = 0;
};

}  // namespace norrix::proxy
