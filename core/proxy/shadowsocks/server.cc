/*
 * Serves a single configured user over TCP and UDP. Process picks the handler by network. For TCP,
 * the encrypted request is read under the handshake deadline, its destination is dispatched, and a
 * relay then carries data both ways between the client's connection and the dispatched link. For
 * UDP, each datagram is decoded on its own and replies are encoded for the address the client
 * named. Both handlers need inbound metadata in the context and attach the user to it before any
 * traffic is dispatched.
 */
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
#include "core/proxy/datagram.h"
#include "core/proxy/dial.h"
#include "core/proxy/relay.h"
#include "core/proxy/shadowsocks/protocol.h"
#include "core/transport/internet/udp/dispatcher.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::proxy::shadowsocks {
namespace {

using transport::internet::Connection;

void RecordAccess(std::string from, std::string to, const char* status,
                  log::AccessMessage::Value reason) {
  // The strings passed in have been built by then, so callers test AccessEnabled themselves before
  // they format a destination.
  if (!log::AccessEnabled()) return;
  log::Record(std::make_shared<log::AccessMessage>(std::move(from), std::move(to), status,
                                                   std::move(reason)));
}

// Shared by the relay's words and OnEnd, so a failed response reads the same whichever of them
// reports it.
constexpr const char* kResponseFailed = "failed to transport all TCP response";
// How the relay of a connection reports its failures.
constexpr proxy::RelayWords kRelayWords{newError, "failed to transport all TCP request",
                                        kResponseFailed};

// Target to client. The IV waits in the prefix writer for the first data, so both leave in one
// write; a target that ends without data still gets the client its IV. The target's end reaches
// the client at once.
class ResponseDirection final : public proxy::RelayDirection {
 public:
  // The same object the response's encrypting writer writes into; OnEnd needs it to reach an IV
  // that is still held back.
  std::shared_ptr<PrefixWriter> to_client;
  std::shared_ptr<Connection> conn;

  Error OnEnd(Error err) override {
    if (err) {
      Failed();
      return newError(kResponseFailed).Base(err);
    }
    // Matters when the target ended without sending anything. The flush must come before
    // CloseWrite, because nothing can follow once the sending side is closed.
    if (Error flushed = to_client->TryFlush()) {
      Failed();
      return flushed;
    }
    // The result of the close is dropped: all response data has been handed over by now, so the
    // direction still ends without an error.
    if (EndedFirst()) (void)conn->CloseWrite();
    return Error();
  }
};

using ConnectionRelay =
    proxy::RelayOf<proxy::ClientRequest, ResponseDirection, proxy::InboundRelay>;

}  // namespace

Server::Server(ServerConfig config, std::shared_ptr<const protocol::MemoryUser> user,
               std::shared_ptr<features::policy::Manager> policy_manager)
    : config_(std::move(config)),
      user_(std::move(user)),
      policy_manager_(std::move(policy_manager)) {}

std::vector<net::Network> Server::Network() const {
  std::vector<net::Network> list;
  for (int n : config_.network()) list.push_back(static_cast<net::Network>(n));
  // The TCP default is settled before UDP is added, so a configuration that sets only udp_enabled
  // serves both networks, not UDP alone.
  if (list.empty()) list.push_back(net::Network::TCP);
  if (config_.udp_enabled()) list.push_back(net::Network::UDP);
  return list;
}

features::policy::Session Server::Policy() const {
  // Without a policy manager the default session policy applies, whatever the user's level.
  return policy_manager_ ? policy_manager_->ForLevel(user_->level)
                         : features::policy::SessionDefault();
}

Awaitable<Error> Server::Process(session::Context ctx, net::Network network,
                                 std::shared_ptr<Connection> conn,
                                 std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  // Both lambdas move from the same parameters, so only one of them may run. Process is no
  // coroutine and its parameters end with it; the handlers therefore take theirs by value, into
  // their own coroutine frames.
  return proxy::ByNetwork(
      network, newError,
      [&] { return HandleConnection(std::move(ctx), std::move(conn), std::move(dispatcher)); },
      [&] { return HandleUDPPayload(std::move(ctx), std::move(conn), std::move(dispatcher)); });
}

Awaitable<Error> Server::HandleConnection(
    session::Context ctx, std::shared_ptr<Connection> conn,
    std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  const session::ID id = session::ExportIDToError(ctx);
  const features::policy::Session policy = Policy();
  // Limits how long a client may take over its IV and header. A failure to set the deadline is
  // only logged and the connection goes on.
  if (Error err =
          conn->SetReadDeadline(transport::internet::Clock::now() +
                                std::chrono::duration_cast<transport::internet::Clock::duration>(
                                    policy.timeouts.handshake))) {
    errors::WriteToLog(newError("failed to set read deadline").Base(err), id);
  }
  const std::string remote = conn->RemoteAddr().NetAddr();
  // Data that arrives together with the header stays in this reader, and the session's body goes
  // on reading from it. Reading from the connection directly afterwards would lose those bytes.
  auto reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
  Result<TCPSession> session = co_await ReadTCPSession(user_, reader);
  if (!session) {
    // The destination is left empty because the request never got as far as a usable address.
    RecordAccess(remote, "", log::kAccessRejected, session.error());
    co_return newError("failed to create request from: ", remote).Base(session.error());
  }
  // An empty time point removes the deadline. Left in place, the handshake limit would also cut
  // off reads during the relay.
  if (Error err = conn->SetReadDeadline(transport::internet::TimePoint{})) {
    errors::WriteToLog(newError("failed to clear read deadline").Base(err), id);
  }

  std::shared_ptr<session::Inbound> inbound = session::InboundFromContext(ctx);
  if (!inbound) common::Must(newError("no inbound metadata").AtError());
  // The metadata object is shared through the context, so the user has to be set before Dispatch
  // for the routing side to see it.
  inbound->user = user_;

  // Only the header is moved out; the session's body stays where it is until it is handed to the
  // relay.
  auto request = std::make_shared<const protocol::RequestHeader>(std::move(session->request));
  const net::Destination dest = net::TCPDestination(request->address, request->port);
  RecordAccess(remote, log::AccessEnabled() ? dest.String() : "", log::kAccessAccepted, "");
  if (log::Enabled(log::Severity::kInfo)) {
    errors::WriteToLog(newError("tunnelling request to ", dest.String()), id);
  }

  // Kept in a variable because two parties need it: the response writer sends through it, and the
  // response direction flushes it at the end.
  auto to_client = std::make_shared<PrefixWriter>(conn);
  Result<std::shared_ptr<buf::Writer>> writer = WriteTCPResponse(*request, to_client);
  // Checked before the dispatch, so a failure here leaves no outbound link behind.
  if (!writer) co_return newError("failed to write response").Base(writer.error());

  const Executor ex = co_await asio::this_coro::executor;
  auto relay = std::make_shared<ConnectionRelay>(kRelayWords);
  relay->Prepare(ctx, ex, policy);
  Result<transport::Link> link = relay->Dispatch(*dispatcher, dest, policy);
  if (!link) co_return link.error();
  // The link moves into the relay first and its two ends are then shared with the directions:
  // client plaintext goes to the link's writer, and the link's reader feeds the encrypting writer.
  // All fields must be set before RunRelay, since OnEnd uses to_client and conn.
  relay->link = std::move(*link);
  relay->request.reader = std::move(session->body);
  relay->request.writer = relay->link.writer;
  relay->response.reader = relay->link.reader;
  relay->response.writer = std::move(*writer);
  relay->response.to_client = std::move(to_client);
  relay->response.conn = conn;
  co_return co_await proxy::RunRelay(ctx, std::move(relay));
}

Awaitable<Error> Server::HandleUDPPayload(
    session::Context ctx, std::shared_ptr<Connection> conn,
    std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  std::shared_ptr<session::Inbound> inbound = session::InboundFromContext(ctx);
  if (!inbound) common::Must(newError("no inbound metadata").AtError());
  inbound->user = user_;
  const session::ID id = session::ExportIDToError(ctx);
  // With an unknown source the datagrams are still served, but rejections and accepted requests
  // leave no access record.
  const bool source_valid = inbound->source.IsValid();
  const std::string source = source_valid ? inbound->source.NetAddr() : std::string();

  auto decode = [this, id, source_valid,
                 source](buf::Buffer& datagram) -> std::optional<protocol::RequestHeader> {
    // On success the buffer is left holding the payload, so the caller forwards the same buffer.
    // On failure the empty optional gives up this one datagram.
    Result<protocol::RequestHeader> request = DecodeUDPPacket(user_, datagram);
    if (!request) {
      if (source_valid) {
        errors::WriteToLog(
            newError("dropping invalid UDP packet from: ", source).Base(request.error()), id);
        RecordAccess(source, "", log::kAccessRejected, request.error());
      }
      return std::nullopt;
    }
    // Taken anew for each datagram, so one client source can reach several destinations.
    const net::Destination dest = net::UDPDestination(request->address, request->port);
    if (source_valid) {
      RecordAccess(source, log::AccessEnabled() ? dest.String() : "", log::kAccessAccepted, "");
    }
    if (log::Enabled(log::Severity::kInfo)) {
      errors::WriteToLog(newError("tunnelling request to ", dest.String()), id);
    }
    return std::move(*request);
  };
  // The reply names the destination of the client's first datagram to it.
  auto encode = [](const session::Context&, const protocol::RequestHeader& request,
                   std::span<const uint8_t> payload) { return EncodeUDPPacket(request, payload); };
  // The flow ends with the client's source; that is no failure.
  (void)co_await proxy::ServeDatagrams(ctx, std::move(conn), std::move(dispatcher),
                                       std::move(decode), std::move(encode), newError,
                                       "failed to encode UDP packet");
  co_return Error();
}

// Refuses a missing user, an account that does not parse and an account of another kind at setup,
// so the handlers never start with one of those.
Result<std::shared_ptr<Server>> NewServer(const session::Context& ctx, const ServerConfig& config) {
  if (!config.has_user()) return std::unexpected(newError("user is not specified"));
  Result<std::shared_ptr<const protocol::MemoryUser>> user = protocol::ToMemoryUser(config.user());
  if (!user) return std::unexpected(newError("failed to parse user account").Base(user.error()));
  // Another protocol's account could never open a request here.
  if (AccountOf(**user) == nullptr) {
    return std::unexpected(newError("user account is not a Shadowsocks account"));
  }
  return std::make_shared<Server>(config, std::move(*user), PolicyManagerOf(ctx));
}

}  // namespace norrix::proxy::shadowsocks
