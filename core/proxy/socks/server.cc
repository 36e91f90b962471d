/*
 * Turns an accepted SOCKS connection into proxied traffic. A TCP session runs its handshake under
 * a deadline in Accept; Prepare then either builds a CONNECT relay for ProcessTCP to run or stays
 * in a UDP association until the client leaves. A UDP session has no handshake: its datagrams are
 * checked one by one against the association table. That table is the state the two kinds of
 * session share, so both must run on the same Server object. An association that ends, by a failed
 * handshake or a closed control connection, must give back the one count it added.
 */
#include "core/proxy/socks/server.h"

#include <atomic>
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
#include "core/proxy/datagram.h"
#include "core/proxy/dial.h"
#include "core/proxy/relay.h"
#include "core/proxy/socks/protocol.h"
#include "core/transport/internet/udp/dispatcher.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::proxy::socks {
namespace {

using transport::internet::Connection;

// How the relay of a CONNECT reports its failures.
constexpr proxy::RelayWords kRelayWords{newError, "failed to transport all TCP request",
                                        "failed to transport all TCP response"};

void RecordAccess(const net::Destination& from, std::string to, const char* status,
                  log::AccessMessage::Value reason) {
  // This spares building the message, but the arguments are already evaluated by then. A caller
  // that wants to save formatting `to` has to test AccessEnabled itself, as Accept does.
  if (!log::AccessEnabled()) return;
  log::Record(std::make_shared<log::AccessMessage>(from.String(), std::move(to), status,
                                                   std::move(reason)));
}

}  // namespace

void AssociationTable::Add(const net::Address& ip) {
  std::lock_guard lock(mu_);
  // A missing address starts at zero, so the first Add makes it 1. Two control connections from
  // one client make it 2, and the address stays until both are removed.
  ++counts_[ip];
}

void AssociationTable::Remove(const net::Address& ip) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(ip);
  // A Remove without a matching Add must stop here: there is no entry to decrement.
  if (it == counts_.end()) return;
  // Contains tests for the key and not for the count, so an entry left at zero would still let
  // datagrams through.
  if (--it->second == 0) counts_.erase(it);
}

bool AssociationTable::Contains(const net::Address& ip) const {
  std::lock_guard lock(mu_);
  return counts_.contains(ip);
}

Server::Server(std::shared_ptr<const ServerConfig> config,
               std::shared_ptr<features::policy::Manager> policy_manager)
    : config_(std::move(config)), policy_manager_(std::move(policy_manager)) {}

std::vector<net::Network> Server::Network() const {
  if (config_->udp_enabled()) return {net::Network::TCP, net::Network::UDP};
  return {net::Network::TCP};
}

features::policy::Session Server::Policy() const {
  features::policy::Session p = policy_manager_ ? policy_manager_->ForLevel(config_->user_level())
                                                : features::policy::SessionDefault();
  // The field is deprecated in the schema but still honoured.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  const uint32_t timeout = config_->timeout();
#pragma clang diagnostic pop
  if (timeout > 0) {
    features::PrintDeprecatedFeatureWarning("Socks timeout");
    // `p` is a local copy, so the override reaches the caller of this method and leaves the
    // manager's own policy as it was.
    if (config_->user_level() == 0) p.timeouts.connection_idle = std::chrono::seconds(timeout);
  }
  return p;
}

// The lambdas capture the parameters by reference, so the chosen one has to be called before
// Process returns. ProcessTCP and HandleUDPPayload take theirs by value, which moves the objects
// into the coroutine's frame, where they outlive this call.
Awaitable<Error> Server::Process(session::Context ctx, net::Network network,
                                 std::shared_ptr<Connection> conn,
                                 std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  // No frame of its own: the chosen coroutine is the session's.
  return proxy::ByNetwork(
      network, newError,
      [&] { return ProcessTCP(std::move(ctx), std::move(conn), std::move(dispatcher)); },
      [&] { return HandleUDPPayload(std::move(ctx), std::move(conn), std::move(dispatcher)); });
}

Awaitable<Result<Server::Accepted>> Server::Accept(const session::Context& ctx,
                                                   const std::shared_ptr<Connection>& conn) {
  const session::ID id = session::ExportIDToError(ctx);
  const features::policy::Session policy = Policy();
  // The client has the Handshake time to send its whole request.
  if (Error err =
          conn->SetReadDeadline(transport::internet::Clock::now() +
                                std::chrono::duration_cast<transport::internet::Clock::duration>(
                                    policy.timeouts.handshake))) {
    // Not fatal: the handshake goes on, only without its time limit.
    errors::WriteToLog(newError("failed to set deadline").Base(err), id);
  }

  auto inbound = session::InboundFromContext(ctx);
  // Checked before anything is read, because the session below needs the gateway's port; the reply
  // to a UDP ASSOCIATE announces it.
  if (!inbound || !inbound->gateway.IsValid()) {
    co_return std::unexpected(newError("inbound gateway not specified"));
  }

  ServerSession server_session(config_, inbound->gateway.port);
  // A UDP association starts before its reply goes out: a client that sends its first datagram
  // the moment it has the reply must not find it dropped.
  const net::Address client = inbound->source.address;
  // Tells whether the callback really added a count. It stays false for a CONNECT, for a handshake
  // that fails earlier and for a source without an address, and then nothing may be removed.
  bool associated = false;
  server_session.SetBeforeUDPReply([this, &client, &associated] {
    if (!client) return;
    associations_.Add(client);
    associated = true;
  });
  // From here on the client must be read through this reader. It may already hold bytes from
  // behind the request, which a direct read of `conn` would miss.
  auto reader = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
  Result<protocol::RequestHeader> request = co_await server_session.Handshake(*reader, *conn);
  // The handshake can still fail after the callback ran, for example while the reply is written.
  // Without this the address would keep a count that no open connection stands for.
  if (!request && associated) associations_.Remove(client);
  if (!request) {
    if (inbound->source.IsValid()) {
      RecordAccess(inbound->source, "", log::kAccessRejected, request.error());
    }
    co_return std::unexpected(newError("failed to read request").Base(request.error()));
  }

  // The zero time point lifts the deadline. Left in place, it would cut off the relay or the
  // association once the handshake time had passed.
  if (Error err = conn->SetReadDeadline(transport::internet::TimePoint{})) {
    errors::WriteToLog(newError("failed to clear deadline").Base(err), id);
  }

  Accepted accepted{.reader = std::move(reader)};
  if (request->command == protocol::RequestCommand::kTCP) {
    accepted.dest = net::TCPDestination(request->address, request->port);
    if (log::Enabled(log::Severity::kInfo)) {
      errors::WriteToLog(newError("TCP Connect request to ", accepted.dest.String()), id);
    }
    if (inbound->source.IsValid()) {
      RecordAccess(inbound->source, log::AccessEnabled() ? accepted.dest.String() : "",
                   log::kAccessAccepted, "");
    }
  } else {
    accepted.udp = true;
    // An empty address tells HandleUDP that there is no count to give back.
    accepted.client = associated ? client : net::Address();
  }
  co_return accepted;
}

Awaitable<Error> Server::ProcessTCP(session::Context ctx, std::shared_ptr<Connection> conn,
                                    std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  // The handshake and the relay's set-up live in a helper of their own: what this frame holds
  // stays only while the relay is handed over.
  Result<std::shared_ptr<proxy::Relay>> relay = co_await Prepare(ctx, conn, *dispatcher);
  if (!relay) co_return relay.error();
  // A null relay is a success: the UDP association has already run to its end inside Prepare.
  if (!*relay) co_return Error();
  co_return co_await proxy::RunRelay(ctx, std::move(*relay));
}

Awaitable<Result<std::shared_ptr<proxy::Relay>>> Server::Prepare(
    const session::Context& ctx, const std::shared_ptr<Connection>& conn,
    features::routing::Dispatcher& dispatcher) {
  Result<Accepted> accepted = co_await Accept(ctx, conn);
  if (!accepted) co_return std::unexpected(accepted.error());
  if (accepted->udp) {
    // UDP ASSOCIATE: the association lasts while the client keeps this connection open.
    Error err = co_await HandleUDP(std::move(accepted->reader), accepted->client);
    if (err) co_return std::unexpected(err);
    co_return nullptr;
  }
  // Bytes the client sent behind its request are in the buffered reader and go first.
  const Executor ex = co_await asio::this_coro::executor;
  Result<std::shared_ptr<proxy::ClientRelay>> relay =
      proxy::NewClientRelay(kRelayWords, ctx, ex, Policy(), dispatcher, accepted->dest,
                            std::move(accepted->reader), conn);
  if (!relay) co_return std::unexpected(relay.error());
  co_return std::move(*relay);
}

Awaitable<Error> Server::HandleUDP(std::shared_ptr<buf::BufferedReader> reader,
                                   const net::Address& client) {
  const net::Address key = client;
  // The read is the wait: whatever the client sends on the control connection is thrown away, and
  // WriteTo returns when the stream ends or fails. The removal below comes before the error is
  // returned, so it happens in both cases.
  auto [n, err] = co_await reader->WriteTo(*buf::Discard());
  (void)n;
  if (key) associations_.Remove(key);
  co_return err;
}

Awaitable<Error> Server::HandleUDPPayload(
    session::Context ctx, std::shared_ptr<Connection> conn,
    std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  const session::ID id = session::ExportIDToError(ctx);
  auto inbound = session::InboundFromContext(ctx);
  const bool source_valid = inbound && inbound->source.IsValid();
  if (source_valid) {
    errors::WriteToLog(newError("client UDP connection from ", inbound->source.String()), id);
  }

  // Every datagram of this flow comes from one client address and port.
  const net::Address client = conn->RemoteAddr().address;
  auto decode = [this, id, client, inbound,
                 source_valid](buf::Buffer& datagram) -> std::optional<protocol::RequestHeader> {
    // Asked for each datagram and not once per flow, so a flow that is already running stops being
    // served when the client's last association ends. It also comes before the parsing, so
    // strangers cause no parse errors in the log.
    if (!client || !associations_.Contains(client)) return std::nullopt;
    Result<protocol::RequestHeader> header = DecodeUDPPacket(datagram);
    if (!header) {
      errors::WriteToLog(newError("failed to parse UDP request").Base(header.error()), id);
      return std::nullopt;
    }
    // Decoding leaves just the payload in `datagram`; a packet that was all header has nothing to
    // send.
    if (datagram.IsEmpty()) return std::nullopt;
    const net::Destination dest = net::UDPDestination(header->address, header->port);
    errors::WriteToLog(
        newError("send packet to ", dest.String(), " with ", datagram.Len(), " bytes").AtDebug(),
        id);
    if (source_valid) RecordAccess(inbound->source, dest.String(), log::kAccessAccepted, "");
    // The header goes back to the caller because `encode` needs it to address the replies.
    return std::move(*header);
  };
  auto encode = [](const session::Context& reply_ctx, const protocol::RequestHeader& header,
                   std::span<const uint8_t> payload) {
    errors::WriteToLog(
        newError("writing back UDP response with ", payload.size(), " bytes").AtDebug(),
        session::ExportIDToError(reply_ctx));
    // The reply names the destination as the client first named it.
    return EncodeUDPPacket(header, payload);
  };
  co_return co_await proxy::ServeDatagrams(ctx, std::move(conn), std::move(dispatcher),
                                           std::move(decode), std::move(encode), newError,
                                           "failed to write UDP response");
}

Result<std::shared_ptr<Server>> NewServer(const session::Context& ctx, const ServerConfig& config) {
  // The configuration is copied, so the server does not depend on how long the caller keeps
  // `config`.
  return std::make_shared<Server>(std::make_shared<const ServerConfig>(config),
                                  PolicyManagerOf(ctx));
}

}  // namespace norrix::proxy::socks
