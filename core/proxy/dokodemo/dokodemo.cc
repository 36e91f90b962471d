#include "core/proxy/dokodemo/dokodemo.h"

#include <chrono>
#include <utility>

#include "core/common/buf/copy.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/writers.h"
#include "core/common/registry.h"
#include "core/common/session/session.h"
#include "core/common/signal/timer.h"
#include "core/common/task/task.h"
#include "core/instance.h"
#include "core/transport/internet/system_dialer.h"
#include "core/transport/internet/tls/conn.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::proxy::dokodemo {
namespace {

using transport::internet::Connection;
using transport::internet::ConnectionPtr;
using Duration = signal::ActivityTimer::Duration;

Duration ToTimer(std::chrono::nanoseconds d) { return std::chrono::duration_cast<Duration>(d); }

// The socket the replies of a transparent UDP flow leave from: bound to the original
// destination (when it is an IP address) with IP_TRANSPARENT, connected to the client.
Awaitable<Result<ConnectionPtr>> DialReplySocket(const session::Context& ctx,
                                                 const net::Destination& dest,
                                                 const net::Destination& client) {
  auto sockopt = std::make_shared<transport::internet::SocketConfig>();
  sockopt->set_tproxy(transport::internet::SocketConfig::TProxy);
  if (dest.address && net::IsIP(dest.address.Family())) {
    std::span<const uint8_t> ip = dest.address.IP();
    sockopt->set_bind_address(std::string(ip.begin(), ip.end()));
    sockopt->set_bind_port(dest.port.Value());
  }
  co_return co_await transport::internet::DialSystem(
      ctx, net::UDPDestination(client.address, client.port), std::move(sockopt));
}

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
  errors::WriteToLog(
      newError("processing connection from: ", conn->RemoteAddr().NetAddr()).AtDebug(), id);

  net::Destination dest{address_, port_, network};
  if (config_.follow_redirect()) {
    auto outbound = session::OutboundFromContext(ctx);
    if (outbound && outbound->target.IsValid()) {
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
  session::Context relay_ctx = ctx.WithCancel();
  const Executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<signal::ActivityTimer> timer = signal::CancelAfterInactivity(
      ex, [relay_ctx] { relay_ctx.Cancel(); }, ToTimer(policy.timeouts.connection_idle));
  session::Context dispatch_ctx =
      features::policy::ContextWithBufferPolicy(relay_ctx, policy.buffer);

  Result<transport::Link> dispatched = dispatcher->Dispatch(dispatch_ctx, dest);
  if (!dispatched) {
    relay_ctx.Cancel();
    co_return newError("failed to dispatch request").Base(dispatched.error());
  }
  transport::Link link = std::move(*dispatched);

  const Duration downlink_only = ToTimer(policy.timeouts.downlink_only);
  const Duration uplink_only = ToTimer(policy.timeouts.uplink_only);
  task::Task request = [conn, writer = link.writer, timer, downlink_only]() -> Awaitable<Error> {
    std::shared_ptr<buf::Reader> reader = buf::NewReader(conn);
    Error err = co_await buf::Copy(*reader, *writer, {buf::UpdateActivity(timer)});
    timer->SetTimeout(downlink_only);
    if (err) co_return newError("failed to transport request").Base(err);
    co_return Error();
  };

  const bool transparent_udp = network != net::Network::TCP && config_.follow_redirect();
  task::Task response = [conn, reader = link.reader, timer, uplink_only, network, transparent_udp,
                         dest, dispatch_ctx]() -> Awaitable<Error> {
    std::shared_ptr<buf::Writer> writer;
    ConnectionPtr reply_socket;
    Error err;
    if (network == net::Network::TCP) {
      writer = buf::NewWriter(conn);
    } else if (!transparent_udp) {
      // One datagram per buffer, back through the inbound's listener.
      writer = std::make_shared<buf::SequentialWriter>(conn);
    } else {
      Result<ConnectionPtr> dialed =
          co_await DialReplySocket(dispatch_ctx, dest, conn->RemoteAddr());
      if (!dialed) {
        err = dialed.error();
      } else {
        reply_socket = std::move(*dialed);
        writer = std::make_shared<buf::SequentialWriter>(reply_socket);
      }
    }
    if (writer) {
      err = co_await buf::Copy(*reader, *writer, {buf::UpdateActivity(timer)});
      if (err) err = newError("failed to transport response").Base(err);
    }
    if (reply_socket) reply_socket->Close();
    timer->SetTimeout(uplink_only);
    co_return err;
  };

  task::Task relay = task::Run(
      task::WithContext(relay_ctx),
      task::Parallel({task::Single(std::move(request), task::OnSuccess(task::Close(link.writer))),
                      std::move(response)}));
  Error err = co_await relay();
  if (err) {
    transport::pipe::CloseError(link.reader);
    transport::pipe::CloseError(link.writer);
    relay_ctx.Cancel();
    co_return newError("connection ends").Base(err);
  }
  relay_ctx.Cancel();
  co_return Error();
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
