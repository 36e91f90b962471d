#include "core/proxy/shadowsocks/server.h"

#include <chrono>
#include <utility>

#include "core/common/buf/copy.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/writers.h"
#include "core/common/common.h"
#include "core/common/log/log.h"
#include "core/common/protocol/headers.h"
#include "core/common/session/session.h"
#include "core/common/signal/timer.h"
#include "core/common/task/task.h"
#include "core/instance.h"
#include "core/proxy/datagram.h"
#include "core/proxy/relay.h"
#include "core/proxy/shadowsocks/protocol.h"
#include "core/transport/internet/udp/dispatcher.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::proxy::shadowsocks {
namespace {

using transport::internet::Connection;
using Duration = signal::ActivityTimer::Duration;

Duration ToTimer(std::chrono::nanoseconds d) { return std::chrono::duration_cast<Duration>(d); }

Awaitable<Error> Failed(Error err) { co_return err; }

void RecordAccess(std::string from, std::string to, const char* status,
                  log::AccessMessage::Value reason) {
  if (!log::AccessEnabled()) return;
  log::Record(std::make_shared<log::AccessMessage>(std::move(from), std::move(to), status,
                                                   std::move(reason)));
}

// The response: the IV waits in the buffered writer for the first data, so both leave in one
// write; then the rest of the target's data.
Awaitable<Error> TransferResponse(const protocol::RequestHeader& request,
                                  std::shared_ptr<Connection> conn, buf::Reader& from_target,
                                  std::shared_ptr<signal::ActivityTimer> timer) {
  auto buffered = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
  Result<std::shared_ptr<buf::Writer>> writer = co_await WriteTCPResponse(request, buffered);
  if (!writer) co_return newError("failed to write response").Base(writer.error());
  Result<buf::MultiBuffer> first = co_await from_target.ReadMultiBuffer();
  if (!first) {
    // A target that ends at once still gets the client its IV.
    Error flushed = co_await buffered->SetBuffered(false);
    if (buf::IsEndOfStream(first.error())) co_return flushed;
    co_return first.error();
  }
  timer->Update();
  if (Error err = co_await (*writer)->WriteMultiBuffer(std::move(*first))) co_return err;
  if (Error err = co_await buffered->SetBuffered(false)) co_return err;
  if (Error err = co_await buf::Copy(from_target, **writer, {buf::UpdateActivity(timer)})) {
    co_return newError("failed to transport all TCP response").Base(err);
  }
  co_return Error();
}

}  // namespace

Server::Server(ServerConfig config, std::shared_ptr<const protocol::MemoryUser> user,
               std::shared_ptr<features::policy::Manager> policy_manager)
    : config_(std::move(config)),
      user_(std::move(user)),
      policy_manager_(std::move(policy_manager)) {}

std::vector<net::Network> Server::Network() const {
  std::vector<net::Network> list;
  for (int n : config_.network()) list.push_back(static_cast<net::Network>(n));
  if (list.empty()) list.push_back(net::Network::TCP);
  if (config_.udp_enabled()) list.push_back(net::Network::UDP);
  return list;
}

features::policy::Session Server::Policy() const {
  return policy_manager_ ? policy_manager_->ForLevel(user_->level)
                         : features::policy::SessionDefault();
}

Awaitable<Error> Server::Process(session::Context ctx, net::Network network,
                                 std::shared_ptr<Connection> conn,
                                 std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  switch (network) {
    case net::Network::TCP:
      return HandleConnection(std::move(ctx), std::move(conn), std::move(dispatcher));
    case net::Network::UDP:
      return HandleUDPPayload(std::move(ctx), std::move(conn), std::move(dispatcher));
    default:
      return Failed(newError("unknown network: ", std::string(net::NetworkName(network))));
  }
}

Awaitable<Error> Server::HandleConnection(
    session::Context ctx, std::shared_ptr<Connection> conn,
    std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  const session::ID id = session::ExportIDToError(ctx);
  const features::policy::Session policy = Policy();
  if (Error err =
          conn->SetReadDeadline(transport::internet::Clock::now() +
                                std::chrono::duration_cast<transport::internet::Clock::duration>(
                                    policy.timeouts.handshake))) {
    errors::WriteToLog(newError("failed to set read deadline").Base(err), id);
  }
  const std::string remote = conn->RemoteAddr().NetAddr();
  auto reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
  Result<TCPSession> session = co_await ReadTCPSession(user_, reader);
  if (!session) {
    RecordAccess(remote, "", log::kAccessRejected, session.error());
    co_return newError("failed to create request from: ", remote).Base(session.error());
  }
  if (Error err = conn->SetReadDeadline(transport::internet::TimePoint{})) {
    errors::WriteToLog(newError("failed to clear read deadline").Base(err), id);
  }

  std::shared_ptr<session::Inbound> inbound = session::InboundFromContext(ctx);
  if (!inbound) common::Must(newError("no inbound metadata").AtError());
  inbound->user = user_;

  auto request = std::make_shared<const protocol::RequestHeader>(std::move(session->request));
  const net::Destination dest = net::TCPDestination(request->address, request->port);
  RecordAccess(remote, log::AccessEnabled() ? dest.String() : "", log::kAccessAccepted, "");
  if (log::Enabled(log::Severity::kInfo)) {
    errors::WriteToLog(newError("tunnelling request to ", dest.String()), id);
  }

  session::Context relay_ctx = ctx.WithCancel();
  const Executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<signal::ActivityTimer> timer = signal::CancelAfterInactivity(
      ex, [relay_ctx] { relay_ctx.Cancel(); }, ToTimer(policy.timeouts.connection_idle));
  session::Context dispatch_ctx =
      features::policy::ContextWithBufferPolicy(relay_ctx, policy.buffer);
  Result<transport::Link> dispatched = dispatcher->Dispatch(dispatch_ctx, dest);
  if (!dispatched) {
    relay_ctx.Cancel();
    co_return dispatched.error();
  }
  transport::Link link = std::move(*dispatched);

  const Duration downlink_only = ToTimer(policy.timeouts.downlink_only);
  const Duration uplink_only = ToTimer(policy.timeouts.uplink_only);
  task::Task request_task = [body = session->body, writer = link.writer, timer,
                             downlink_only]() -> Awaitable<Error> {
    Error e = co_await buf::Copy(*body, *writer, {buf::UpdateActivity(timer)});
    timer->SetTimeout(downlink_only);
    if (e) co_return newError("failed to transport all TCP request").Base(e);
    co_return Error();
  };
  task::Task response_task = [request, conn, reader = link.reader, timer,
                              uplink_only]() -> Awaitable<Error> {
    Error e = co_await TransferResponse(*request, conn, *reader, timer);
    timer->SetTimeout(uplink_only);
    // The target has ended: the client reads the end now, not when the session ends.
    if (!e) (void)conn->CloseWrite();
    co_return e;
  };
  Error err = co_await task::Run(
      task::WithContext(relay_ctx),
      task::Parallel(
          {task::Single(std::move(request_task), task::OnSuccess(task::Close(link.writer))),
           std::move(response_task)}))();
  co_return FinishClientSession(relay_ctx, link, std::move(err), newError);
}

Awaitable<Error> Server::HandleUDPPayload(
    session::Context ctx, std::shared_ptr<Connection> conn,
    std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  // The routed sessions of this client source end with it.
  session::Context flow_ctx = ctx.WithCancel();
  auto udp_server = transport::internet::udp::NewDispatcher(
      std::move(dispatcher), [conn](const session::Context& reply_ctx, buf::Buffer payload) {
        auto request = protocol::RequestHeaderFromContext(reply_ctx);
        if (!request) return;
        // The reply names the destination of the client's first datagram to it.
        Result<buf::Buffer> datagram = EncodeUDPPacket(*request, payload.Bytes());
        payload.Release();
        if (!datagram) {
          errors::WriteToLog(
              newError("failed to encode UDP packet").AtWarning().Base(datagram.error()),
              session::ExportIDToError(reply_ctx));
          return;
        }
        proxy::SendDatagram(conn, std::move(*datagram));
      });

  const session::ID id = session::ExportIDToError(ctx);
  std::shared_ptr<session::Inbound> inbound = session::InboundFromContext(ctx);
  if (!inbound) common::Must(newError("no inbound metadata").AtError());
  inbound->user = user_;
  const bool source_valid = inbound->source.IsValid();
  const std::string source = source_valid ? inbound->source.NetAddr() : std::string();

  std::shared_ptr<buf::Reader> reader = buf::NewReader(conn);
  while (true) {
    Result<buf::MultiBuffer> mb = co_await reader->ReadMultiBuffer();
    if (!mb) break;
    for (buf::Buffer& datagram : *mb) {
      Result<protocol::RequestHeader> request = DecodeUDPPacket(user_, datagram);
      if (!request) {
        if (source_valid) {
          errors::WriteToLog(
              newError("dropping invalid UDP packet from: ", source).Base(request.error()), id);
          RecordAccess(source, "", log::kAccessRejected, request.error());
        }
        continue;
      }
      const net::Destination dest = net::UDPDestination(request->address, request->port);
      if (source_valid) {
        RecordAccess(source, log::AccessEnabled() ? dest.String() : "", log::kAccessAccepted, "");
      }
      if (log::Enabled(log::Severity::kInfo)) {
        errors::WriteToLog(newError("tunnelling request to ", dest.String()), id);
      }
      session::Context packet_ctx = protocol::ContextWithRequestHeader(
          flow_ctx, std::make_shared<const protocol::RequestHeader>(std::move(*request)));
      co_await udp_server->Dispatch(packet_ctx, dest, std::move(datagram));
    }
  }
  flow_ctx.Cancel();
  co_return Error();
}

Result<std::shared_ptr<Server>> NewServer(const session::Context& ctx, const ServerConfig& config) {
  if (!config.has_user()) return std::unexpected(newError("user is not specified"));
  Result<std::shared_ptr<const protocol::MemoryUser>> user = protocol::ToMemoryUser(config.user());
  if (!user) return std::unexpected(newError("failed to parse user account").Base(user.error()));
  // Another protocol's account could never open a request here.
  if (AccountOf(**user) == nullptr) {
    return std::unexpected(newError("user account is not a Shadowsocks account"));
  }
  std::shared_ptr<features::policy::Manager> policy_manager;
  if (auto instance = core::FromContext(ctx)) {
    policy_manager = instance->GetFeature<features::policy::Manager>();
  }
  return std::make_shared<Server>(config, std::move(*user), std::move(policy_manager));
}

}  // namespace norrix::proxy::shadowsocks
