/*
 * Opens TCP listeners and UDP sockets for inbound traffic and hands them back as asio objects or
 * as errors. An address is first turned into its asio form, then a socket of a fitting family is
 * opened, given its options and bound; TCP goes on to listen. The step that picks the family may
 * replace the address, so whatever follows must use the replaced one. A failed step ends the call,
 * and the half-made socket is closed by its destructor. The free functions at the end go through
 * one shared listener object and differ in how they choose executors and port sharing.
 */
#include "core/transport/internet/system_listener.h"

#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <string>

#include "core/common/session/session.h"
#include "core/common/task/loops.h"
#include "core/transport/internet/connection.h"
#include "core/transport/internet/sockopt.h"

namespace norrix::transport::internet {

// A missing address gives nullopt just as a domain does, so callers must test the result before
// using it. Four bytes become IPv4; any other length is copied into the 16-byte IPv6 array and so
// must not exceed it.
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
      // The socket is open but refused to take IPv4 as well. It must be closed first, since
      // opening an open asio socket fails.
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

Error AllowPortSharing(asio::ip::tcp::acceptor& acceptor, const net::Address& address,
                       net::Port port) {
  const int on = 1;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) == 0) {
    return {};
  }
  return ListenError("tcp", address, port, "setsockopt: ",
                     boost::system::error_code(errno, asio::error::get_system_category()));
}

// The loops are asked for their next one only when no executor was given, so explicit callers do
// not advance that choice.
Executor Pick(std::optional<Executor> ex) {
  return ex ? std::move(*ex) : task::DefaultLoops().Next();
}

}  // namespace

Result<asio::ip::tcp::acceptor> DefaultListener::Listen(const session::Context& ctx,
                                                        const net::Address& address, net::Port port,
                                                        const SocketConfig* sockopt, Executor ex,
                                                        PortSharing sharing) const {
  std::optional<asio::ip::address> ip = ToAsioAddress(address);
  if (!ip)
    return std::unexpected(newError("unable to listen on domain address: ", address.String()));
  asio::ip::tcp::acceptor acceptor(ex);
  boost::system::error_code ec = OpenFor(acceptor, *ip);
  if (ec) return std::unexpected(ListenError("tcp", address, port, "socket: ", ec));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // A joining socket needs the option before bind, because the kernel checks it when it decides
  // whether a port already in use may be bound again.
  if (sharing == PortSharing::kJoin) {
    if (Error e = AllowPortSharing(acceptor, address, port)) return std::unexpected(e);
  }
  // Accepted connections take it over, so they need not each set it (see AcceptLoop).
  acceptor.set_option(asio::ip::tcp::no_delay(true), ec);
  ApplyInbound(ctx, sockopt, true, ip->is_v6(), acceptor.native_handle());
  acceptor.bind(asio::ip::tcp::endpoint(*ip, port.Value()), ec);
  if (ec) return std::unexpected(ListenError("tcp", address, port, "bind: ", ec));
  if (sharing == PortSharing::kFirst) {
    // Set between bind and listen: the group forms when the socket starts listening.
    if (Error e = AllowPortSharing(acceptor, address, port)) return std::unexpected(e);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ListenError("tcp", address, port, "listen: ", ec));
  return acceptor;
}

// Follows the same order as Listen up to bind, but sets neither address reuse nor port sharing
// itself; a UDP socket has no listen step.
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
// Built on first use, which C++ makes thread-safe, and shared by all callers; it has no fields, so
// concurrent calls share no state through it.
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

Result<std::vector<asio::ip::tcp::acceptor>> ListenSystemOnEveryLoop(const session::Context& ctx,
                                                                     const net::Address& address,
                                                                     net::Port port,
                                                                     const SocketConfig* sockopt) {
  task::Loops& loops = task::DefaultLoops();
  using Sharing = DefaultListener::PortSharing;
  const bool spread = loops.size() > 1;
  std::vector<asio::ip::tcp::acceptor> acceptors;
  acceptors.reserve(loops.size());
  for (size_t i = 0; i < loops.size(); ++i) {
    // With four loops, socket 0 is kFirst and sockets 1 to 3 are kJoin. Socket 0 must be finished
    // before the others bind, as they can join only once it permits sharing.
    const Sharing sharing = !spread ? Sharing::kNone : i == 0 ? Sharing::kFirst : Sharing::kJoin;
    auto a =
        EffectiveListener().Listen(ctx, address, port, sockopt, loops.at(i).executor(), sharing);
    // All or nothing: if the third socket fails, returning destroys the vector and closes the two
    // already listening.
    if (!a) return std::unexpected(a.error());
    // Port 0 lets the system choose. If socket 0 got 40001, `port` becomes 40001 for the remaining
    // rounds; left at 0, each socket would be given a port of its own choosing by the system.
    if (i == 0 && port.Value() == 0) {
      boost::system::error_code ec;
      const auto local = a->local_endpoint(ec);
      if (ec) return std::unexpected(ListenError("tcp", address, port, "getsockname: ", ec));
      port = net::Port(local.port());
    }
    acceptors.push_back(std::move(*a));
  }
  return acceptors;
}

Result<asio::ip::udp::socket> ListenSystemPacket(const session::Context& ctx,
                                                 const net::Address& address, net::Port port,
                                                 const SocketConfig* sockopt,
                                                 std::optional<Executor> ex) {
  return EffectiveListener().ListenPacket(ctx, address, port, sockopt, Pick(std::move(ex)));
}

}  // namespace norrix::transport::internet
