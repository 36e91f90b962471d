#include "core/proxy/shadowsocks/client.h"

#include <chrono>
#include <utility>

#include "core/common/buf/copy.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/writers.h"
#include "core/common/log/log.h"
#include "core/common/protocol/headers.h"
#include "core/common/session/session.h"
#include "core/common/signal/timer.h"
#include "core/common/task/task.h"
#include "core/instance.h"
#include "core/proxy/dial.h"
#include "core/proxy/shadowsocks/protocol.h"

namespace norrix::proxy::shadowsocks {
namespace {

using transport::internet::ConnectionPtr;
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
  if (!outbound || !outbound->target.IsValid()) co_return newError("target not specified");
  const net::Destination target = outbound->target;
  const session::ID id = session::ExportIDToError(ctx);

  // A UDP session reaches the server over UDP.
  Result<ServerConnection> dialed = co_await DialServer(ctx, newError, picker_, dialer,
                                                        kDialAttempts, kDialStepMs, target.network);
  if (!dialed) {
    co_return newError("failed to find an available destination").AtWarning().Base(dialed.error());
  }
  const ConnectionPtr conn = dialed->conn;
  const std::shared_ptr<protocol::ServerSpec> server = dialed->server;
  if (log::Enabled(log::Severity::kInfo)) {
    errors::WriteToLog(
        newError("tunneling request to ", target.String(), " via ", server->Destination().String()),
        id);
  }
  CloseOnExit close_conn(conn, newError, id);

  protocol::RequestHeader request;
  request.version = 1;
  request.address = target.address;
  request.port = target.port;
  request.command = target.network == net::Network::TCP ? protocol::RequestCommand::kTCP
                                                        : protocol::RequestCommand::kUDP;
  std::shared_ptr<const protocol::MemoryUser> user = server->PickUser();
  const MemoryAccount* account = user ? AccountOf(*user) : nullptr;
  if (account == nullptr) co_return newError("user account is not valid");
  request.user = user;
  if (account->OneTimeAuthMode() != AccountMessage::Disabled) {
    request.option.Set(kRequestOptionOneTimeAuth);
  }

  const features::policy::Session policy =
      policy_manager_ ? policy_manager_->ForLevel(user->level) : features::policy::SessionDefault();
  session::Context relay_ctx = ctx.WithCancel();
  const Executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<signal::ActivityTimer> timer = signal::CancelAfterInactivity(
      ex, [relay_ctx] { relay_ctx.Cancel(); }, ToTimer(policy.timeouts.connection_idle));
  const Duration downlink_only = ToTimer(policy.timeouts.downlink_only);
  const Duration uplink_only = ToTimer(policy.timeouts.uplink_only);

  task::Task request_task;
  task::Task response_task;
  if (request.command == protocol::RequestCommand::kTCP) {
    // The IV and the header leave in one write.
    auto buffered = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
    Result<std::shared_ptr<buf::Writer>> body = co_await WriteTCPRequest(request, buffered);
    if (!body) {
      relay_ctx.Cancel();
      co_return newError("failed to write request").Base(body.error());
    }
    if (Error e = co_await buffered->SetBuffered(false)) {
      relay_ctx.Cancel();
      co_return e;
    }
    request_task = [reader = link.reader, body = *body, timer, downlink_only,
                    conn]() -> Awaitable<Error> {
      Error e = co_await buf::Copy(*reader, *body, {buf::UpdateActivity(timer)});
      timer->SetTimeout(downlink_only);
      // The server reads the end of the client's data now, not when the session ends.
      if (!e) (void)conn->CloseWrite();
      co_return e;
    };
    response_task = [user, conn, writer = link.writer, timer, uplink_only]() -> Awaitable<Error> {
      auto from_server = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
      Result<std::shared_ptr<buf::Reader>> reader = co_await ReadTCPResponse(*user, from_server);
      Error e = reader ? co_await buf::Copy(**reader, *writer, {buf::UpdateActivity(timer)})
                       : reader.error();
      timer->SetTimeout(uplink_only);
      co_return e;
    };
  } else {
    // Every buffer of the session becomes one datagram.
    auto to_server =
        std::make_shared<buf::SequentialWriter>(std::make_shared<UDPWriter>(conn, request));
    request_task = [reader = link.reader, to_server, timer, downlink_only]() -> Awaitable<Error> {
      Error e = co_await buf::Copy(*reader, *to_server, {buf::UpdateActivity(timer)});
      timer->SetTimeout(downlink_only);
      if (e) co_return newError("failed to transport all UDP request").Base(e);
      co_return Error();
    };
    response_task = [user, conn, writer = link.writer, timer, uplink_only]() -> Awaitable<Error> {
      UDPReader from_server(conn, user);
      Error e = co_await buf::Copy(from_server, *writer, {buf::UpdateActivity(timer)});
      timer->SetTimeout(uplink_only);
      if (e) co_return newError("failed to transport all UDP response").Base(e);
      co_return Error();
    };
  }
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
  auto servers = std::make_shared<protocol::ServerList>();
  for (const auto& endpoint : config.server()) {
    Result<std::shared_ptr<protocol::ServerSpec>> server = protocol::NewServerSpecFromPB(endpoint);
    if (!server) {
      return std::unexpected(newError("failed to parse server spec").Base(server.error()));
    }
    servers->AddServer(std::move(*server));
  }
  if (servers->Size() == 0) return std::unexpected(newError("0 server"));
  std::shared_ptr<features::policy::Manager> policy_manager;
  if (auto instance = core::FromContext(ctx)) {
    policy_manager = instance->GetFeature<features::policy::Manager>();
  }
  return std::make_shared<Client>(std::move(servers), std::move(policy_manager));
}

}  // namespace norrix::proxy::shadowsocks
