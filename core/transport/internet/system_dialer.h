#pragma once
// The system dialer: opens the actual TCP and UDP sockets of outgoing connections, with the socket
// options of SocketConfig applied before connecting.

#include <chrono>
#include <memory>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/net/address.h"
#include "core/common/net/destination.h"
#include "core/common/session/context.h"
#include "core/transport/internet/config.h"
#include "core/transport/internet/dialer.h"

namespace norrix::transport::internet {

class SystemDialer {
 public:
  virtual ~SystemDialer() = default;
  // Connects to `dest` (TCP, or a connected UDP socket) from `source` (no address, or 0.0.0.0,
  // lets the system choose). Ends with ctx.Err() when `ctx` is cancelled first.
  virtual Awaitable<Result<ConnectionPtr>> Dial(session::Context ctx, net::Address source,
                                                net::Destination dest,
                                                std::shared_ptr<const SocketConfig> sockopt) = 0;
};

// Resolves a domain with the system resolver and dials every address family: the addresses of the
// family that comes first are tried in order, the other family's start 300 ms later (or as soon as
// the first family has failed); the first connection made wins. The whole dial gives up after
// `timeout` (60 s by default).
class DefaultSystemDialer final : public SystemDialer {
 public:
  explicit DefaultSystemDialer(std::chrono::milliseconds timeout = std::chrono::seconds(60))
      : timeout_(timeout) {}
  Awaitable<Result<ConnectionPtr>> Dial(session::Context ctx, net::Address source,
                                        net::Destination dest,
                                        std::shared_ptr<const SocketConfig> sockopt) override;

 private:
  std::chrono::milliseconds timeout_;
};

// The process-wide system dialer (a DefaultSystemDialer).
SystemDialer& EffectiveSystemDialer();

// Dials with the process-wide system dialer from the gateway of the context's Outbound record
// (none without a record).
Awaitable<Result<ConnectionPtr>> DialSystem(session::Context ctx, net::Destination dest,
                                            std::shared_ptr<const SocketConfig> sockopt);

}  // namespace norrix::transport::internet
