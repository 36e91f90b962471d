#pragma once
// The system listener: opens the listening TCP and UDP sockets of inbound transports, with the
// socket options of SocketConfig applied before bind.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/net/address.h"
#include "core/common/net/port.h"
#include "core/common/session/context.h"
#include "core/transport/internet/config.h"

namespace norrix::transport::internet {

// Opens listening sockets on an executor (by default one of the process's event loops).
// An any-address (0.0.0.0 or ::) listens on both IPv4 and IPv6 where the system allows it. TCP
// listeners reuse their address. When socket settings are given, their inbound options are set
// before bind; a failure there is logged and the socket opens without the option.
class DefaultListener {
 public:
  // How a TCP listener takes part in a group of sockets sharing its port (SO_REUSEPORT): not at
  // all; as the group's first socket, which binds alone (so a port in use by anyone else is
  // refused) and lets others join before it listens; or joining the group.
  enum class PortSharing : uint8_t { kNone, kFirst, kJoin };

  Result<asio::ip::tcp::acceptor> Listen(const session::Context& ctx, const net::Address& address,
                                         net::Port port, const SocketConfig* sockopt, Executor ex,
                                         PortSharing sharing = PortSharing::kNone) const;
  Result<asio::ip::udp::socket> ListenPacket(const session::Context& ctx,
                                             const net::Address& address, net::Port port,
                                             const SocketConfig* sockopt, Executor ex) const;
};

// Listen and ListenPacket of the process-wide DefaultListener. Without an executor the socket
// lives on the next of the process's event loops.
Result<asio::ip::tcp::acceptor> ListenSystem(const session::Context& ctx,
                                             const net::Address& address, net::Port port,
                                             const SocketConfig* sockopt,
                                             std::optional<Executor> ex = std::nullopt);
Result<asio::ip::udp::socket> ListenSystemPacket(const session::Context& ctx,
                                                 const net::Address& address, net::Port port,
                                                 const SocketConfig* sockopt,
                                                 std::optional<Executor> ex = std::nullopt);

// One listening TCP socket per event loop of the process, all bound to one address and port with
// SO_REUSEPORT, so that the kernel spreads new connections over the loops and each loop accepts
// its own without a hand-over between threads (port 0 takes the port the first socket got). The
// first socket binds before it allows sharing: a port that another socket holds is refused as
// without sharing. With one loop, one socket without SO_REUSEPORT.
Result<std::vector<asio::ip::tcp::acceptor>> ListenSystemOnEveryLoop(const session::Context& ctx,
                                                                     const net::Address& address,
                                                                     net::Port port,
                                                                     const SocketConfig* sockopt);

// The IP of an address as an asio address; a domain gives none.
std::optional<asio::ip::address> ToAsioAddress(const net::Address& a);

}  // namespace norrix::transport::internet
