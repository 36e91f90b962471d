#include "core/common/common.h"
#include "core/common/serial/typed_message.h"
#include "core/common/session/session.h"
#include "core/transport/internet/accept_loop.h"
#include "core/transport/internet/config.h"
#include "core/transport/internet/header.h"
#include "core/transport/internet/system_listener.h"
#include "core/transport/internet/tcp/internal.h"
#include "core/transport/internet/tcp/tcp.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/conn.h"

namespace norrix::transport::internet::tcp {

Result<ListenerPtr> Listen(session::Context ctx, net::Address address, net::Port port,
                           StreamSettings settings, ConnHandler handler) {
  auto security = tls::SecurityOf(settings, newError);
  if (!security) return std::unexpected(security.error());
  const tls::Config* tls_config = *security;
  auto acceptors = ListenSystemOnEveryLoop(ctx, address, port, SocketSettingsOf(settings));
  if (!acceptors) return std::unexpected(acceptors.error());
  errors::WriteToLog(newError("listening TCP on ", address.String(), ":", port.String()),
                     session::IDFromContext(ctx));

  std::shared_ptr<ConnectionAuthenticator> auth;
  const Config& config = TransportSettingsOf<Config>(settings);
  if (config.has_header_settings()) {
    auto header = serial::GetInstance(config.header_settings());
    if (!header) {
      return std::unexpected(newError("invalid header settings").Base(header.error()).AtError());
    }
    auto made = CreateConnectionAuthenticator(**header);
    if (!made) {
      return std::unexpected(newError("invalid header settings.").Base(made.error()).AtError());
    }
    auth = std::move(*made);
  }

  // Made once; each accepted connection is wrapped in TLS first, then in the header disguise.
  tls::TlsConfigPtr server_tls;
  if (tls_config != nullptr)
    server_tls = tls::GetTLSConfig(*tls_config, {tls::WithNextProto({"h2"})});
  AcceptLoop<asio::ip::tcp>::Wrap wrap;
  if (auth || server_tls) {
    wrap = [auth, server_tls](std::shared_ptr<Connection> c) -> std::shared_ptr<Connection> {
      if (server_tls) c = tls::Server(std::move(c), server_tls);
      if (auth) c = auth->Server(std::move(c));
      return c;
    };
  }
  return StartAcceptLoop(std::move(*acceptors), std::move(wrap), std::move(handler), newError);
}

void Register() {
  common::Must(
      RegisterProtocolConfigCreatorByName("tcp", [] { return std::make_unique<Config>(); }));
  common::Must(RegisterTransportDialer("tcp", Dial));
  common::Must(RegisterTransportListener("tcp", Listen));
}

}  // namespace norrix::transport::internet::tcp
