#include "core/proxy/dokodemo/dokodemo.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "core/common/buf/copy.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/writers.h"
#include "core/common/log/log.h"
#include "core/common/registry.h"
#include "core/common/session/session.h"
#include "core/common/signal/timer.h"
#include "core/common/task/task.h"
#include "core/instance.h"
#include "core/proxy/relay.h"
#include "core/transport/internet/sockopt.h"
#include "core/transport/internet/system_listener.h"
#include "core/transport/internet/tls/conn.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::proxy::dokodemo {
namespace {

using transport::internet::Connection;
// The socket the replies of a transparent UDP flow leave from: bound with IP_TRANSPARENT (and
// SO_REUSEADDR) to the original destination, when that is an IP address, so that the client sees
// the replies come from the address it wrote to; each reply goes to the client with its own
// send_to.
//
// It is never connected. Connected to the client, it would hold the exact address pair of the
// client's next datagrams, and the kernel's transparent-proxy lookup, which takes such a connected
// socket before the listener, would hand those datagrams to this socket, where nothing reads them:
// everything the client sent after the first reply would be lost.
class ReplySocket final : public buf::ByteWriter {
 public:
  ReplySocket(asio::ip::udp::socket socket, asio::ip::udp::endpoint client)
      : socket_(std::move(socket)), client_(std::move(client)) {}

  Awaitable<buf::IoResult> Write(std::span<const uint8_t> src) override {
    auto [ec, n] =
        co_await socket_.async_send_to(asio::buffer(src.data(), src.size()), client_, kUseTuple);
    if (ec) co_return buf::IoResult{n, errors::FromCode(ec)};
    co_return buf::IoResult{n, {}};
  }

  void Close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  asio::ip::udp::socket socket_;
  const asio::ip::udp::endpoint client_;
};

// Opens the reply socket of a transparent UDP flow. An option or bind that the system refuses is
// logged and the socket used as it is (the replies then leave from another address).
Result<std::shared_ptr<ReplySocket>> OpenReplySocket(const Executor& ex, session::ID id,
                                                     const net::Destination& dest,
                                                     const net::Destination& client) {
  std::optional<asio::ip::address> client_ip = transport::internet::ToAsioAddress(client.address);
  if (!client_ip) return std::unexpected(newError("no address to reply to: ", client.String()));
  const bool v6 = client_ip->is_v6();
  asio::ip::udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (ec) return std::unexpected(errors::FromCode(ec));
  const int fd = socket.native_handle();
  transport::internet::SocketConfig sockopt;
  sockopt.set_tproxy(transport::internet::SocketConfig::TProxy);
  if (Error err = transport::internet::ApplyOutboundSocketOptions(
          transport::internet::NetworkName(false, v6), fd, sockopt)) {
    errors::WriteToLog(newError("failed to apply socket options").Base(err), id);
  }
  if (dest.address && net::IsIP(dest.address.Family())) {
    if (Error err = transport::internet::BindAddr(fd, dest.address.IP(), dest.port.Value())) {
      errors::WriteToLog(newError("failed to bind reply socket to ", dest.NetAddr()).Base(err), id);
    }
  }
  return std::make_shared<ReplySocket>(std::move(socket),
                                       asio::ip::udp::endpoint(*client_ip, client.port.Value()));
}

// How the relay of a TCP connection reports its failures; a failure to pass the client's end on
// is reported as it is.
constexpr proxy::RelayWords kRelayWords{newError, "failed to transport request",
                                        "failed to transport response",
                                        /*wrap_close_failure=*/false};

// Whether `address` belongs to this host (in the network namespace the process runs in).
bool IsOwnAddress(const net::Address& address) {
  std::optional<asio::ip::address> ip = transport::internet::ToAsioAddress(address);
  if (!ip) return false;
  if (ip->is_loopback() || ip->is_unspecified()) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool own = false;
  for (const ifaddrs* i = list; i != nullptr && !own; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET && ip->is_v4()) {
      sockaddr_in sin;
      std::memcpy(&sin, i->ifa_addr, sizeof(sin));
      const auto bytes = ip->to_v4().to_bytes();
      own = std::memcmp(&sin.sin_addr, bytes.data(), bytes.size()) == 0;
    } else if (i->ifa_addr->sa_family == AF_INET6 && ip->is_v6()) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, i->ifa_addr, sizeof(sin6));
      const auto bytes = ip->to_v6().to_bytes();
      own = std::memcmp(&sin6.sin6_addr, bytes.data(), bytes.size()) == 0;
    }
  }
  ::freeifaddrs(list);
  return own;
}

// Whether the original destination of a session is the inbound's own listening socket: a client
// that connected to (or sent to) the inbound directly, not through a diversion rule. Its port is
// the listening port and its address one of this host's (the listening address itself, or any of
// them for a listener on the any-address).
bool AddressedToItself(const session::Context& ctx, const net::Destination& target) {
  auto inbound = session::InboundFromContext(ctx);
  if (!inbound || !inbound->gateway.IsValid()) return false;
  const net::Destination& gateway = inbound->gateway;
  if (target.port != gateway.port || !target.address) return false;
  std::optional<asio::ip::address> listening = transport::internet::ToAsioAddress(gateway.address);
  if (listening && !listening->is_unspecified()) return target.address == gateway.address;
  return IsOwnAddress(target.address);
}

// A UDP flow's replies back to the client: one datagram per buffer, through the inbound's
// listener, or for a transparent flow from the original destination `dest`.
class FlowResponse final : public proxy::StepsDirection {
 public:
  std::shared_ptr<Connection> conn;
  bool transparent = false;
  net::Destination dest;
  session::ID id = 0;

 private:
  Awaitable<Error> Steps() override {
    std::shared_ptr<buf::Writer> to_client;
    std::shared_ptr<ReplySocket> reply_socket;
    if (!transparent) {
      to_client = std::make_shared<buf::SequentialWriter>(conn);
    } else {
      Result<std::shared_ptr<ReplySocket>> opened =
          OpenReplySocket(relay().executor(), id, dest, conn->RemoteAddr());
      if (!opened) co_return opened.error();
      reply_socket = std::move(*opened);
      to_client = std::make_shared<buf::SequentialWriter>(reply_socket);
    }
    Error err = co_await CopyData(*reader, *to_client);
    if (reply_socket) reply_socket->Close();
    if (err) co_return newError("failed to transport response").Base(err);
    co_return Error();
  }
};

// The relay of a UDP flow: the client's datagrams to the link, the replies back.
using FlowRelay = proxy::RelayOf<proxy::ClientRequest, FlowResponse, proxy::InboundRelay>;

}  // namespace

net::Address GetPredefinedAddress(const Config& config) {
  if (!config.has_address()) return net::Address();
  return net::AsAddress(config.address());
}

Error DokodemoDoor::Init(const Config& config,
                         std::shared_ptr<features::policy::Manager> policy_manager) {
  if (config.networks().empty() &&
      (!config.has_network_list() || config.network_list().network().empty())) {
    return newError("no network specified");
  }
  config_ = config;
  address_ = GetPredefinedAddress(config);
  port_ = net::Port(static_cast<uint16_t>(config.port()));
  policy_manager_ = std::move(policy_manager);
  return Error();
}

std::vector<net::Network> DokodemoDoor::Network() const {
  std::vector<net::Network> out;
  if (!config_.networks().empty()) {
    for (int n : config_.networks()) out.push_back(static_cast<net::Network>(n));
  } else {
    for (int n : config_.network_list().network()) out.push_back(static_cast<net::Network>(n));
  }
  return out;
}

features::policy::Session DokodemoDoor::Policy() const {
  features::policy::Session p = policy_manager_ ? policy_manager_->ForLevel(config_.user_level())
                                                : features::policy::SessionDefault();
  if (config_.timeout() > 0 && config_.user_level() == 0) {
    p.timeouts.connection_idle = std::chrono::seconds(config_.timeout());
  }
  return p;
}

Awaitable<Error> DokodemoDoor::Process(session::Context ctx, net::Network network,
                                       std::shared_ptr<Connection> conn,
                                       std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  const session::ID id = session::ExportIDToError(ctx);
  if (log::Enabled(log::Severity::kDebug)) {
    errors::WriteToLog(
        newError("processing connection from: ", conn->RemoteAddr().NetAddr()).AtDebug(), id);
  }

  net::Destination dest{address_, port_, network};
  if (config_.follow_redirect()) {
    auto outbound = session::OutboundFromContext(ctx);
    if (outbound && outbound->target.IsValid() && AddressedToItself(ctx, outbound->target)) {
      // Forwarding there would connect back to this inbound, which would forward that
      // connection to itself again, and so on until the descriptors run out.
      errors::WriteToLog(newError("ignoring original destination ", outbound->target.String(),
                                  ": it is this inbound's own listening address"),
                         id);
    } else if (outbound && outbound->target.IsValid()) {
      dest = outbound->target;
    } else if (auto* tls =
                   dynamic_cast<transport::internet::tls::HandshakeAddressConn*>(conn.get())) {
      net::Address addr = co_await tls->HandshakeAddress();
      if (addr) dest.address = std::move(addr);
    }
  }
  if (dest.network == net::Network::Unknown || !dest.address) {
    co_return newError("unable to get destination");
  }

  const features::policy::Session policy = Policy();
  const Executor ex = co_await asio::this_coro::executor;
  if (network == net::Network::TCP) {
    Result<std::shared_ptr<proxy::ClientRelay>> relay = proxy::NewClientRelay(
        kRelayWords, ctx, ex, policy, *dispatcher, dest, buf::NewReader(conn), conn);
    if (!relay) co_return newError("failed to dispatch request").Base(relay.error());
    co_return co_await proxy::RunRelay(ctx, std::move(*relay));
  }

  auto relay = std::make_shared<FlowRelay>(kRelayWords);
  relay->Prepare(ctx, ex, policy);
  Result<transport::Link> link = relay->Dispatch(*dispatcher, dest, policy);
  if (!link) co_return newError("failed to dispatch request").Base(link.error());
  relay->link = std::move(*link);
  relay->request.reader = buf::NewReader(conn);
  relay->request.writer = relay->link.writer;
  FlowResponse& response = relay->response;
  response.reader = relay->link.reader;
  response.conn = std::move(conn);
  response.transparent = config_.follow_redirect();
  response.dest = dest;
  response.id = id;
  co_return co_await proxy::RunRelay(ctx, std::move(relay));
}

void Register() {
  common::Must(common::RegisterConfig<Config>([](const session::Context& ctx, const Config& config)
                                                  -> Result<std::shared_ptr<common::Object>> {
    auto door = std::make_shared<DokodemoDoor>();
    Error err = core::RequireFeatures(
        ctx, [door, config](std::shared_ptr<features::policy::Manager> policy_manager) {
          return door->Init(config, std::move(policy_manager));
        });
    if (err) return std::unexpected(err);
    return door;
  }));
}

}  // namespace norrix::proxy::dokodemo
