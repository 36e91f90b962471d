/*
 * Carries an outbound session to a Shadowsocks server and relays its data in both directions.
 * Process dials a server, builds the request from the session's target and a user of that server,
 * and fills a relay with one reader and one writer for each direction. TCP sends its request
 * header before the relay starts, while UDP hands the request to its datagram writer. Failures
 * before the relay runs are returned as errors, and the connection, once dialed, is closed on the
 * way out.
 */
#include "core/proxy/shadowsocks/client.h"

#include <chrono>
#include <utility>

#include "core/common/buf/copy.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/writers.h"
#include "core/common/log/log.h"
#include "core/common/protocol/headers.h"
#include "core/common/session/session.h"
#include "core/proxy/relay.h"
#include "core/proxy/shadowsocks/protocol.h"

namespace norrix::proxy::shadowsocks {
namespace {

using transport::internet::ConnectionPtr;

constexpr uint32_t kDialAttempts = 5;
constexpr uint32_t kDialStepMs = 100;

// How the relays over a server's connection report their failures: a TCP session's as they are,
// a UDP session's named by direction.
constexpr const char* kCloseFailed = "failed to closed connection";
constexpr proxy::RelayWords kTCPWords{newError, nullptr, nullptr, true, kCloseFailed};
constexpr proxy::RelayWords kUDPWords{newError, "failed to transport all UDP request",
                                      "failed to transport all UDP response", true, kCloseFailed};

}  // namespace

Awaitable<Error> Client::Process(session::Context ctx, transport::Link link,
                                 transport::internet::Dialer& dialer) {
  auto outbound = session::OutboundFromContext(ctx);
  // Checked before dialing, so a session without a usable target costs no connection.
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
  // The user is picked from this server further down, so the key belongs to the peer that was
  // actually dialed.
  const std::shared_ptr<protocol::ServerSpec> server = dialed->server;
  // The level is tested first so that the message is not built when it would not be logged.
  if (log::Enabled(log::Severity::kInfo)) {
    errors::WriteToLog(
        newError("tunneling request to ", target.String(), " via ", server->Destination().String()),
        id);
  }
  // Closes the server connection on every way out until the relay has it.
  CloseOnExit close_conn(conn, newError, id);

  protocol::RequestHeader request;
  request.version = 1;
  request.address = target.address;
  request.port = target.port;
  // Any network other than TCP is treated as UDP.
  request.command = target.network == net::Network::TCP ? protocol::RequestCommand::kTCP
                                                        : protocol::RequestCommand::kUDP;
  std::shared_ptr<const protocol::MemoryUser> user = server->PickUser();
  const MemoryAccount* account = user ? AccountOf(*user) : nullptr;
  // Covers both a server that yields no user and a user without a usable account. The connection
  // is already open at this point, and close_conn ends it.
  if (account == nullptr) co_return newError("user account is not valid");
  request.user = user;
  // Any mode but Disabled sets the option, whatever the cipher; the choice is not narrowed for
  // AEAD ciphers here.
  if (account->OneTimeAuthMode() != AccountMessage::Disabled) {
    request.option.Set(kRequestOptionOneTimeAuth);
  }

  std::shared_ptr<proxy::TargetRelay> relay;
  if (request.command == protocol::RequestCommand::kTCP) {
    relay = std::make_shared<proxy::TargetRelay>(kTCPWords);
    // The IV and the header leave in one write.
    Result<std::shared_ptr<buf::Writer>> body =
        co_await WriteTCPRequest(request, std::make_shared<PrefixWriter>(conn));
    if (!body) co_return newError("failed to write request").Base(body.error());
    // Not awaited: the reader is only set up here, and the server's answer is read once the relay
    // runs. The user is passed along because the response is decrypted with the same account.
    Result<std::shared_ptr<buf::Reader>> response = NewTCPResponseReader(user, conn);
    if (!response) co_return response.error();
    relay->request.writer = std::move(*body);
    // The server reads the end of the client's data at once.
    relay->request.half_close = conn;
    relay->response.reader = std::move(*response);
  } else {
    // Unlike TCP, nothing is written at this point, so a UDP session has no request step that can
    // fail before the relay.
    relay = std::make_shared<proxy::TargetRelay>(kUDPWords);
    // Every buffer of the session becomes one datagram.
    relay->request.writer =
        std::make_shared<buf::SequentialWriter>(std::make_shared<UDPWriter>(conn, request));
    relay->response.reader = std::make_shared<UDPReader>(conn, user);
  }
  // The link's ends are wired the same way for both networks: the request flows from link.reader
  // to the server, the response from the server to link.writer.
  relay->request.reader = link.reader;
  relay->response.writer = link.writer;
  const Executor ex = co_await asio::this_coro::executor;
  // Comes before the release below, so that close_conn still holds the connection while the relay
  // is being prepared.
  relay->Prepare(ctx, ex, PolicyFor(user->level));
  // The relay closes the connection from now on.
  relay->conn = close_conn.Release();
  co_return co_await proxy::RunRelay(ctx, std::move(relay));
}

Result<std::shared_ptr<Client>> NewClient(const session::Context& ctx, const ClientConfig& config) {
  Result<std::shared_ptr<protocol::ServerList>> servers =
      NewServerList(config.server(), newError, "failed to parse server spec");
  if (!servers) return std::unexpected(servers.error());
  // With no servers there would be nothing to dial, so an empty list fails when the client is
  // created and not at its first session.
  if ((*servers)->Size() == 0) return std::unexpected(newError("0 server"));
  return std::make_shared<Client>(std::move(*servers), PolicyManagerOf(ctx));
}

}  // namespace norrix::proxy::shadowsocks
