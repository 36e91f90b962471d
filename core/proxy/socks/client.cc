/*
 * Connects to one of the configured SOCKS servers, asks it to reach the target and then relays the
 * caller's link through it. The dial comes first, then the handshake under a deadline, and the
 * relay starts once the reply is accepted. A TCP target uses the server connection for its data; a
 * UDP target gets a second connection for datagrams, while the first stays with the relay.
 * NewClient gathers the server list and policy manager that Process draws on.
 */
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
#include "core/proxy/dial.h"
#include "core/proxy/relay.h"
#include "core/proxy/socks/protocol.h"

namespace norrix::proxy::socks {
namespace {

using transport::internet::Clock;
using transport::internet::ConnectionPtr;
using transport::internet::TimePoint;

constexpr uint32_t kDialAttempts = 5;
constexpr uint32_t kDialStepMs = 100;

// How the relay over the server's connection reports its failures: the copies' as they are.
constexpr proxy::RelayWords kRelayWords{newError, nullptr, nullptr, true,
                                        "failed to closed connection"};

}  // namespace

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
  // Closes the server connection on every way out until the relay has it.
  CloseOnExit close_conn(conn, newError, id);

  // Level 0 applies when the server has no user; otherwise the picked user's level replaces it
  // before the handshake timeout is read.
  features::policy::Session policy = PolicyFor(0);
  protocol::RequestHeader request;
  request.version = 0x05;
  request.command = destination.network == net::Network::UDP ? protocol::RequestCommand::kUDP
                                                             : protocol::RequestCommand::kTCP;
  request.address = destination.address;
  request.port = destination.port;
  if (std::shared_ptr<const protocol::MemoryUser> user = server->PickUser()) {
    request.user = user;
    policy = PolicyFor(user->level);
  }

  // Bounds the whole handshake, so that a silent server does not hold the session. If the deadline
  // cannot be set, that is logged and the handshake goes on without one.
  if (Error e = conn->SetDeadline(
          Clock::now() + std::chrono::duration_cast<Clock::duration>(policy.timeouts.handshake))) {
    errors::WriteToLog(newError("failed to set deadline for handshake").Base(e), id);
  }
  Result<std::optional<protocol::RequestHeader>> reply =
      co_await ClientHandshake(request, *conn, *conn);
  // Cleared before the reply is looked at, since the relay uses this same connection and would
  // otherwise be cut off by the handshake's time limit.
  if (Error e = conn->SetDeadline(TimePoint{})) {
    errors::WriteToLog(newError("failed to clear deadline after handshake").Base(e), id);
  }
  if (!reply) {
    co_return newError("failed to establish connection to server").AtWarning().Base(reply.error());
  }

  auto relay = std::make_shared<proxy::TargetRelay>(kRelayWords);
  if (request.command == protocol::RequestCommand::kUDP) {
    // A handshake can succeed without a header, but UDP needs the address and port in it to know
    // where datagrams go.
    if (!*reply) co_return newError("failed to create UDP connection");
    // This inner dialed hides the server connection's result. It is the datagram connection, made
    // to the address the server replied with and not to the target.
    Result<ConnectionPtr> dialed =
        co_await dialer.Dial(ctx, net::UDPDestination((*reply)->address, (*reply)->port));
    if (!dialed) co_return newError("failed to create UDP connection").Base(dialed.error());
    relay->datagrams = std::move(*dialed);
    // Every buffer of the session becomes one datagram addressed to the target.
    relay->request.writer = std::make_shared<buf::SequentialWriter>(
        std::make_shared<UDPWriter>(request, relay->datagrams));
    relay->response.reader = std::make_shared<UDPReader>(relay->datagrams);
  } else {
    relay->request.writer = buf::NewWriter(conn);
    relay->request.half_close = conn;
    relay->response.reader = buf::NewReader(conn);
  }
  relay->request.reader = link.reader;
  relay->response.writer = link.writer;
  const Executor ex = co_await asio::this_coro::executor;
  relay->Prepare(ctx, ex, policy);
  // The relay closes the connection from now on.
  relay->conn = close_conn.Release();
  co_return co_await proxy::RunRelay(ctx, std::move(relay));
}

Result<std::shared_ptr<Client>> NewClient(const session::Context& ctx, const ClientConfig& config) {
  // An empty list is refused at creation, before any connection is tried.
  if (config.server().empty()) return std::unexpected(newError("0 target server"));
  Result<std::shared_ptr<protocol::ServerList>> servers =
      NewServerList(config.server(), newError, "failed to get server spec");
  if (!servers) return std::unexpected(servers.error());
  return std::make_shared<Client>(std::move(*servers), PolicyManagerOf(ctx));
}

}  // namespace norrix::proxy::socks
