#pragma once
// The system listener: opens the listening TCP and UDP sockets of inbound transports, with the
// socket options of SocketConfig applied before bind.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <optional>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/net/address.h"
#include "core/common/net/port.h"
#include "core/common/session/context.h"
#include "core/transport/internet/config.h"

namespace norrix::transport::internet {

// Opens listening sockets on an executor (by default a new strand of the process's I/O pool).
// An any-address (0.0.0.0 or ::) listens on both IPv4 and IPv6 where the system allows it. TCP
// listeners reuse their address. When socket settings are given, their inbound options are set
// before bind; a failure there is logged and the socket opens without the option.
class DefaultListener {
 public:
  Result<asio::ip::tcp::acceptor> Listen(const session::Context& ctx, const net::Address& address,
                                         net::Port port, const SocketConfig* sockopt,
                                         Executor ex) const;
  Result<asio::ip::udp::socket> ListenPacket(const session::Context& ctx,
                                             const net::Address& address, net::Port port,
                                             const SocketConfig* sockopt, Executor ex) const;
};

// Listen and ListenPacket of the process-wide DefaultListener. Without an executor the socket
// lives on a new strand of the process's I/O pool.
Result<asio::ip::tcp::acceptor> ListenSystem(const session::Context& ctx,
                                             const net::Address& address, net::Port port,
                                             const SocketConfig* sockopt,
                                             std::optional<Executor> ex = std::nullopt);
Result<asio::ip::udp::socket> ListenSystemPacket(const session::Context& ctx,
                                                 const net::Address& address, net::Port port,
                                                 const SocketConfig* sockopt,
                                                 std::optional<Executor> ex = std::nullopt);

// The IP of an address as an asio address; a domain gives none.
std::optional<asio::ip::address> ToAsioAddress(const net::Address& a);

}  // namespace norrix::transport::internet
