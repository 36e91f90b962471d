#pragma once
// The SOCKS outbound: a SOCKS 5 client that reaches each session's target through one of its
// upstream servers, taken round-robin, for TCP (CONNECT) and UDP (UDP ASSOCIATE).

#include <memory>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/proxy/dial.h"
#include "core/proxy/socks/config.h"

namespace norrix::proxy::socks {

class Client final : public proxy::ServerListOutbound {
 public:
  using ServerListOutbound::ServerListOutbound;

  // Dials a server (up to 5 attempts, each taking the next server), runs the SOCKS 5 handshake
  // for the target and relays the session. Never interrupts the link itself.
  Awaitable<Error> Process(session::Context ctx, transport::Link link,
                           transport::internet::Dialer& dialer) override;
};

// The client of the configuration: "0 target server" without servers, and an error with the cause
// when a server's users cannot be converted.
Result<std::shared_ptr<Client>> NewClient(const session::Context& ctx, const ClientConfig& config);

}  // namespace norrix::proxy::socks
