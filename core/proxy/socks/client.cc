#include "core/proxy/socks/client.h"

#include <chrono>
#include <optional>
#include <utility>

#include "core/common/buf/copy.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/writers.h"
#include "core/common/protocol/headers.h"
#include "core/common/session/session.h"
#include "core/common/signal/timer.h"
#include "core/common/task/task.h"
#include "core/instance.h"
#include "core/proxy/dial.h"
#include "core/proxy/socks/protocol.h"

namespace norrix::proxy::socks {
namespace {

using transport::internet::Clock;
using transport::internet::ConnectionPtr;
using transport::internet::TimePoint;
using Duration = signal::ActivityTimer::Duration;

constexpr uint32_t kDialAttempts = 5;
constexpr uint32_t kDialStepMs = 100;

Duration ToTimer(std::chrono::nanoseconds d) { return std::chrono::duration_cast<Duration>(d); }

}  // namespace

Client::Client(std::shared_ptr<protocol::ServerList> servers,
               std::shared_ptr<features::policy::Manager> policy_manager)
    : picker_(std::move(servers)), policy_manager_(std::move(policy_manager)) {}

Awaitable<Error> Client::Process(session::Context ctx, transport::Link link,
                                 transport::internet::Dialer& dialer) {
  auto outbound = session::OutboundFromContext(ctx);
  if (!outbound || !outbound->target.IsValid()) co_return newError("target not specified.");
  const net::Destination destination = outbound->target;
  const session::ID id = session::ExportIDToError(ctx);

  Result<ServerConnection> dialed =
      co_await DialServer(ctx, newError, picker_, dialer, kDialAttempts, kDialStepMs);
  if (!dialed) {
    co_return newError("failed to find an available destination").Base(dialed.error());
  }
  const ConnectionPtr conn = dialed->conn;
  const std::shared_ptr<protocol::ServerSpec> server = dialed->server;
  // Closes the server connection on every way out.
  CloseOnExit close_conn(conn, newError, id);

  features::policy::Session policy =
      policy_manager_ ? policy_manager_->ForLevel(0) : features::policy::SessionDefault();
  protocol::RequestHeader request;
  request.version = 0x05;
  request.command = destination.network == net::Network::UDP ? protocol::RequestCommand::kUDP
                                                             : protocol::RequestCommand::kTCP;
  request.address = destination.address;
  request.port = destination.port;
  if (std::shared_ptr<const protocol::MemoryUser> user = server->PickUser()) {
    request.user = user;
    if (policy_manager_) policy = policy_manager_->ForLevel(user->level);
  }

  if (Error e = conn->SetDeadline(
          Clock::now() + std::chrono::duration_cast<Clock::duration>(policy.timeouts.handshake))) {
    errors::WriteToLog(newError("failed to set deadline for handshake").Base(e), id);
  }
  Result<std::optional<protocol::RequestHeader>> relay =
      co_await ClientHandshake(request, *conn, *conn);
  if (Error e = conn->SetDeadline(TimePoint{})) {
    errors::WriteToLog(newError("failed to clear deadline after handshake").Base(e), id);
  }
  if (!relay) {
    co_return newError("failed to establish connection to server").AtWarning().Base(relay.error());
  }

  session::Context relay_ctx = ctx.WithCancel();
  const Executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<signal::ActivityTimer> timer = signal::CancelAfterInactivity(
      ex, [relay_ctx] { relay_ctx.Cancel(); }, ToTimer(policy.timeouts.connection_idle));
  const Duration downlink_only = ToTimer(policy.timeouts.downlink_only);
  const Duration uplink_only = ToTimer(policy.timeouts.uplink_only);

  std::shared_ptr<buf::Writer> to_server;
  std::shared_ptr<buf::Reader> from_server;
  ConnectionPtr udp_conn;
  if (request.command == protocol::RequestCommand::kUDP) {
    if (!*relay) co_return newError("failed to create UDP connection");
    Result<ConnectionPtr> dialed =
        co_await dialer.Dial(ctx, net::UDPDestination((*relay)->address, (*relay)->port));
    if (!dialed) co_return newError("failed to create UDP connection").Base(dialed.error());
    udp_conn = std::move(*dialed);
    // Every buffer of the session becomes one datagram addressed to the target.
    to_server =
        std::make_shared<buf::SequentialWriter>(std::make_shared<UDPWriter>(request, udp_conn));
    from_server = std::make_shared<UDPReader>(udp_conn);
  } else {
    to_server = buf::NewWriter(conn);
    from_server = buf::NewReader(conn);
  }
  // The datagram connection is closed on every way out too; its close error does not matter.
  struct CloseUdpOnExit {
    ConnectionPtr conn;
    ~CloseUdpOnExit() {
      if (conn) conn->Close();
    }
  } close_udp{udp_conn};

  task::Task request_task = [reader = link.reader, to_server, timer, downlink_only,
                             half_close = udp_conn ? nullptr : conn]() -> Awaitable<Error> {
    Error e = co_await buf::Copy(*reader, *to_server, {buf::UpdateActivity(timer)});
    timer->SetTimeout(downlink_only);
    // The client has ended its side: the server reads the end now, not when the session ends.
    if (!e && half_close) (void)half_close->CloseWrite();
    co_return e;
  };
  task::Task response_task = [from_server, writer = link.writer, timer,
                              uplink_only]() -> Awaitable<Error> {
    Error e = co_await buf::Copy(*from_server, *writer, {buf::UpdateActivity(timer)});
    timer->SetTimeout(uplink_only);
    co_return e;
  };
  Error err = co_await task::Run(
      task::WithContext(relay_ctx),
      task::Parallel(
          {std::move(request_task),
           task::Single(std::move(response_task), task::OnSuccess(task::Close(link.writer)))}))();
  relay_ctx.Cancel();
  if (err) co_return newError("connection ends").Base(err);
  co_return Error();
}

Result<std::shared_ptr<Client>> NewClient(const session::Context& ctx, const ClientConfig& config) {
  if (config.server().empty()) return std::unexpected(newError("0 target server"));
  auto servers = std::make_shared<protocol::ServerList>();
  for (const auto& endpoint : config.server()) {
    Result<std::shared_ptr<protocol::ServerSpec>> server = protocol::NewServerSpecFromPB(endpoint);
    if (!server) {
      return std::unexpected(newError("failed to get server spec").Base(server.error()));
    }
    servers->AddServer(std::move(*server));
  }
  std::shared_ptr<features::policy::Manager> policy_manager;
  if (auto instance = core::FromContext(ctx)) {
    policy_manager = instance->GetFeature<features::policy::Manager>();
  }
  return std::make_shared<Client>(std::move(servers), std::move(policy_manager));
}

}  // namespace norrix::proxy::socks
