/*
 * Accepts HTTP/2 over TLS and passes on, as connections, the requests whose host and path match
 * the configuration. Listen binds first and then builds the closures for the accept loop: one adds
 * TLS to an accepted connection, the other runs a server session on it with a function that picks
 * the response status. Register makes the config, Dial and Listen available under "http".
 */
#include "core/common/common.h"
#include "core/common/session/session.h"
#include "core/transport/internet/accept_loop.h"
#include "core/transport/internet/http/http.h"
#include "core/transport/internet/http/session.h"
#include "core/transport/internet/system_listener.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/conn.h"

namespace norrix::transport::internet::http {

Result<ListenerPtr> Listen(session::Context ctx, net::Address address, net::Port port,
                           StreamSettings settings, ConnHandler handler) {
  const Config* config = &TransportSettingsOf<Config>(settings);
  auto required = RequireTls(settings);
  if (!required) return std::unexpected(required.error());
  const tls::Config* tls_config = *required;
  // Bound before the listener is handed out, so that a port in use fails the listen.
  auto acceptors = ListenSystemOnEveryLoop(ctx, address, port, SocketSettingsOf(settings));
  if (!acceptors) {
    return std::unexpected(newError("failed to listen on", address.String(), ":", port.String())
                               .Base(acceptors.error()));
  }
  errors::WriteToLog(newError("listening HTTP/2 on ", address.String(), ":", port.String()),
                     session::IDFromContext(ctx));
  // The TLS config is built once and shared by the accepted connections; h2 is the one protocol it
  // names for ALPN.
  AcceptLoop<asio::ip::tcp>::Wrap wrap =
      [server_tls = tls::GetTLSConfig(*tls_config, {tls::WithNextProto({"h2"})})](
          ConnectionPtr c) -> ConnectionPtr { return tls::Server(std::move(c), server_tls); };
  // Requests for another host, or for a path outside the configured one, get 404.
  H2Session::Decide decide = [config = *config,
                              path = GetNormalizedPath(*config)](const RequestHead& head) {
    if (!IsValidHost(config, head.host)) return 404;
    std::string_view p = head.path;
    // The query takes no part in the match: "/a?x=1" is cut to "/a", and without a '?' find
    // returns npos, which keeps the whole path.
    p = p.substr(0, p.find('?'));
    if (!p.starts_with(path)) return 404;
    return 200;
  };
  ConnHandler serve = [decide = std::move(decide), handler = std::move(handler)](ConnectionPtr c) {
    // No pointer to the session is kept here: the loops it starts hold it alive until they end.
    std::make_shared<H2Session>(std::move(c), H2Session::Role::kServer)->Serve(decide, handler);
  };
  return StartAcceptLoop(std::move(*acceptors), std::move(wrap), std::move(serve), newError);
}

void Register() {
  common::Must(
      RegisterProtocolConfigCreatorByName("http", [] { return std::make_unique<Config>(); }));
  common::Must(RegisterTransportDialer("http", Dial));
  common::Must(RegisterTransportListener("http", Listen));
}

}  // namespace norrix::transport::internet::http
