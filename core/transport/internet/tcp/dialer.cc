/*
 * Opens a TCP connection and layers the configured TLS and header disguise on top of it. The
 * security settings are resolved before the dial, so unusable ones fail without any network
 * traffic. After the dial, each error path closes the connection before returning.
 */
#include "core/transport/internet/dialer.h"

#include "core/common/log/log.h"
#include "core/common/serial/typed_message.h"
#include "core/common/session/session.h"
#include "core/transport/internet/header.h"
#include "core/transport/internet/system_dialer.h"
#include "core/transport/internet/tcp/internal.h"
#include "core/transport/internet/tcp/tcp.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/conn.h"

namespace norrix::transport::internet::tcp {

Awaitable<Result<ConnectionPtr>> Dial(session::Context ctx, net::Destination dest,
                                      StreamSettings settings) {
  session::ID sid = session::IDFromContext(ctx);
  // Checked first so that the address text is built only when info messages are wanted.
  if (log::Enabled(log::Severity::kInfo)) {
    errors::WriteToLog(newError("dialing TCP to ", dest.String()), sid);
  }
  auto security = tls::SecurityOf(settings, newError);
  if (!security) co_return std::unexpected(security.error());
  // Null means that no TLS is wanted, and the connection then stays plain.
  const tls::Config* tls_config = *security;
  // The settings may be null, in which case the dial gets no socket settings.
  auto dialed = co_await DialSystem(ctx, dest, settings ? settings->socket_settings : nullptr);
  if (!dialed) co_return dialed;
  ConnectionPtr conn = std::move(*dialed);
  // TLS first: a header disguise runs inside it.
  if (tls_config != nullptr) {
    conn = tls::Client(
        std::move(conn),
        tls::GetTLSConfig(*tls_config, {tls::WithDestination(dest), tls::WithNextProto({"h2"})}));
  }

  const Config& config = TransportSettingsOf<Config>(settings);
  if (config.has_header_settings()) {
    auto header = serial::GetInstance(config.header_settings());
    if (!header) {
      // `conn` may already be the TLS layer here, so the close goes through it.
      conn->Close();
      co_return std::unexpected(
          newError("failed to get header settings").Base(header.error()).AtError());
    }
    auto auth = CreateConnectionAuthenticator(**header);
    if (!auth) {
      conn->Close();
      co_return std::unexpected(
          newError("failed to create header authenticator").Base(auth.error()).AtError());
    }
    // The wrapper takes over the connection, and the caller sees only the outermost layer.
    conn = (*auth)->Client(std::move(conn));
  }
  co_return conn;
}

}  // namespace norrix::transport::internet::tcp
