#include "core/transport/internet/system_listener.h"

#include <boost/asio/ip/v6_only.hpp>
#include <string>

#include "core/common/session/session.h"
#include "core/common/task/io_pool.h"
#include "core/transport/internet/connection.h"
#include "core/transport/internet/sockopt.h"

namespace norrix::transport::internet {

std::optional<asio::ip::address> ToAsioAddress(const net::Address& a) {
  if (!a || !net::IsIP(a.Family())) return std::nullopt;
  std::span<const uint8_t> ip = a.IP();
  if (ip.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(ip.begin(), ip.end(), b.begin());
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(ip.begin(), ip.end(), b.begin());
  return asio::ip::address_v6(b);
}

namespace {

// Opens `sock` for `ip`: an any-address opens an IPv6 socket that also takes IPv4 when it can.
// Returns the address to bind.
template <typename Socket>
boost::system::error_code OpenFor(Socket& sock, asio::ip::address& ip) {
  using Protocol = typename Socket::protocol_type;
  boost::system::error_code ec;
  if (ip.is_unspecified()) {
    sock.open(Protocol::v6(), ec);
    if (!ec) {
      sock.set_option(asio::ip::v6_only(false), ec);
      if (!ec) {
        ip = asio::ip::address_v6::any();
        return ec;
      }
      sock.close(ec);
    }
    if (ip.is_v6()) return asio::error::address_family_not_supported;
    ec.clear();
  }
  sock.open(ip.is_v4() ? Protocol::v4() : Protocol::v6(), ec);
  return ec;
}

Error ListenError(const char* net, const net::Address& a, net::Port p, const char* op,
                  const boost::system::error_code& ec) {
  return Error::Foreign(
      std::string("listen ") + net + " " + a.String() + ":" + p.String() + ": " + op + ec.message(),
      ec);
}

void ApplyInbound(const session::Context& ctx, const SocketConfig* sockopt, bool tcp, bool v6,
                  int fd) {
  if (sockopt == nullptr) return;
  if (Error e = ApplyInboundSocketOptions(NetworkName(tcp, v6), fd, *sockopt)) {
    errors::WriteToLog(newError("failed to apply socket options to incoming connection").Base(e),
                       session::IDFromContext(ctx));
  }
}

Executor Pick(std::optional<Executor> ex) {
  return ex ? std::move(*ex) : task::DefaultPool().NewStrand();
}

}  // namespace

Result<asio::ip::tcp::acceptor> DefaultListener::Listen(const session::Context& ctx,
                                                        const net::Address& address, net::Port port,
                                                        const SocketConfig* sockopt,
                                                        Executor ex) const {
  std::optional<asio::ip::address> ip = ToAsioAddress(address);
  if (!ip)
    return std::unexpected(newError("unable to listen on domain address: ", address.String()));
  asio::ip::tcp::acceptor acceptor(ex);
  boost::system::error_code ec = OpenFor(acceptor, *ip);
  if (ec) return std::unexpected(ListenError("tcp", address, port, "socket: ", ec));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Accepted connections take it over, so they need not each set it (see AcceptLoop).
  acceptor.set_option(asio::ip::tcp::no_delay(true), ec);
  ApplyInbound(ctx, sockopt, true, ip->is_v6(), acceptor.native_handle());
  acceptor.bind(asio::ip::tcp::endpoint(*ip, port.Value()), ec);
  if (ec) return std::unexpected(ListenError("tcp", address, port, "bind: ", ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ListenError("tcp", address, port, "listen: ", ec));
  return acceptor;
}

Result<asio::ip::udp::socket> DefaultListener::ListenPacket(const session::Context& ctx,
                                                            const net::Address& address,
                                                            net::Port port,
                                                            const SocketConfig* sockopt,
                                                            Executor ex) const {
  std::optional<asio::ip::address> ip = ToAsioAddress(address);
  if (!ip)
    return std::unexpected(newError("unable to listen on domain address: ", address.String()));
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec = OpenFor(sock, *ip);
  if (ec) return std::unexpected(ListenError("udp", address, port, "socket: ", ec));
  ApplyInbound(ctx, sockopt, false, ip->is_v6(), sock.native_handle());
  sock.bind(asio::ip::udp::endpoint(*ip, port.Value()), ec);
  if (ec) return std::unexpected(ListenError("udp", address, port, "bind: ", ec));
  return sock;
}

namespace {
const DefaultListener& EffectiveListener() {
  static const DefaultListener listener;
  return listener;
}
}  // namespace

Result<asio::ip::tcp::acceptor> ListenSystem(const session::Context& ctx,
                                             const net::Address& address, net::Port port,
                                             const SocketConfig* sockopt,
                                             std::optional<Executor> ex) {
  return EffectiveListener().Listen(ctx, address, port, sockopt, Pick(std::move(ex)));
}

Result<asio::ip::udp::socket> ListenSystemPacket(const session::Context& ctx,
                                                 const net::Address& address, net::Port port,
                                                 const SocketConfig* sockopt,
                                                 std::optional<Executor> ex) {
  return EffectiveListener().ListenPacket(ctx, address, port, sockopt, Pick(std::move(ex)));
}

}  // namespace norrix::transport::internet
