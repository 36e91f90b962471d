/*
 * Opens the client side of a WebSocket connection: it dials the system connection, adds TLS when
 * the settings carry it, and lets Beast perform the HTTP upgrade under a deadline. Beast's stream
 * serves for that handshake alone. Afterwards the connection beneath it passes to a WsConnection,
 * together with any bytes that arrived behind the response head. A failed dial or handshake is
 * reported with the URL.
 */
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>

#include "core/common/log/log.h"
#include "core/common/session/session.h"
#include "core/transport/internet/system_dialer.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/conn.h"
#include "core/transport/internet/websocket/internal.h"

namespace norrix::transport::internet::websocket {

namespace ws = beast::websocket;
namespace http = beast::http;

std::string GetNormalizedPath(const Config& config) {
  const std::string& p = config.path();
  if (p.empty()) return "/";
  if (p.front() == '/') return p;
  return "/" + p;
}

namespace {

// The port is dropped only when it is the default of the scheme in use: 443 with TLS gives the
// bare address, while 443 without TLS keeps its port.
std::string HostPart(const net::Destination& dest, bool tls) {
  uint16_t port = dest.port.Value();
  if ((!tls && port == 80) || (tls && port == 443)) return dest.address.String();
  return dest.NetAddr();
}

bool IsHostKey(std::string_view key) {
  // Setting bit 0x20 folds ASCII case: 'H' (0x48) becomes 'h' (0x68).
  return key.size() == 4 && (key[0] | 0x20) == 'h' && (key[1] | 0x20) == 'o' &&
         (key[2] | 0x20) == 's' && (key[3] | 0x20) == 't';
}

Awaitable<Result<ConnectionPtr>> DialWebsocket(session::Context ctx, net::Destination dest,
                                               StreamSettings settings) {
  const Config* config = &TransportSettingsOf<Config>(settings);
  auto security = tls::SecurityOf(settings, newError);
  if (!security) co_return std::unexpected(security.error());
  const tls::Config* tls_config = *security;
  const std::string url = DialURL(dest, tls_config != nullptr, *config);
  auto failed = [&url](std::string_view status, Error cause) {
    return std::unexpected(
        newError("failed to dial to (", url, "): ", std::string(status)).Base(std::move(cause)));
  };

  // `settings` may be null here, hence the test before its socket settings are read.
  auto dialed = co_await DialSystem(ctx, dest, settings ? settings->socket_settings : nullptr);
  if (!dialed) co_return failed("", dialed.error());
  ConnectionPtr raw = std::move(*dialed);
  if (tls_config != nullptr) {
    raw = tls::Client(std::move(raw), tls::GetTLSConfig(*tls_config, {tls::WithDestination(dest)}));
  }
  // The handshake ends with its time limit, or at once when the session ends.
  session::CancelRegistration cancel = ctx.OnCancel([raw] { raw->Close(); });
  // The limit starts after the system dial, so connecting does not use up handshake time.
  raw->SetDeadline(Clock::now() + kHandshakeTimeout);

  std::string host = HostPart(dest, tls_config != nullptr);
  // A configured Host header replaces the derived one; if there are several, the last wins.
  for (const auto& h : config->header()) {
    if (IsHostKey(h.key())) host = h.value();
  }
  // `head` stays shared with the stream because TakeRest is needed after the handshake.
  auto head = std::make_shared<HeadConn>(raw);
  auto stream = std::make_unique<Stream>(ConnStream(head, raw->GetExecutor()));
  SetStreamOptions(*stream);
  stream->set_option(ws::stream_base::decorator([config](ws::request_type& req) {
    req.erase(http::field::user_agent);
    for (const auto& h : config->header()) {
      // The host already went in as the handshake argument; inserting it again would send a second
      // Host field.
      if (!IsHostKey(h.key())) req.insert(h.key(), h.value());
    }
  }));
  ws::response_type res;
  auto [ec] = co_await stream->async_handshake(res, host, GetNormalizedPath(*config), kUseTuple);
  cancel.Reset();
  if (ec) {
    // The connection's own error tells more than Beast's, so the library message is the last
    // resort.
    Error cause = stream->next_layer().TakeReadError();
    if (!cause) cause = stream->next_layer().TakeWriteError();
    if (!cause) cause = ctx.Done() ? ctx.Err() : Error::Foreign(ec.message());
    raw->Close();
    // The reason is the server's status text, such as "Not Found", and is empty when no response
    // arrived.
    co_return failed(res.reason(), cause);
  }
  // The connection lives on, so the handshake deadline must be lifted or it would cut off later
  // traffic.
  raw->SetDeadline(TimePoint{});
  net::Destination remote = raw->RemoteAddr();
  co_return std::make_shared<WsConnection>(std::move(raw), WsConnection::Role::kClient,
                                           std::move(remote), head->TakeRest());
}

}  // namespace

std::string DialURL(const net::Destination& dest, bool tls, const Config& config) {
  return std::string(tls ? "wss://" : "ws://") + HostPart(dest, tls) + GetNormalizedPath(config);
}

Awaitable<Result<ConnectionPtr>> Dial(session::Context ctx, net::Destination dest,
                                      StreamSettings settings) {
  if (log::Enabled(log::Severity::kInfo)) {
    errors::WriteToLog(newError("creating connection to ", dest.String()),
                       session::IDFromContext(ctx));
  }
  auto conn = co_await DialWebsocket(std::move(ctx), std::move(dest), std::move(settings));
  if (!conn) co_return std::unexpected(newError("failed to dial WebSocket").Base(conn.error()));
  co_return conn;
}

}  // namespace norrix::transport::internet::websocket
