/*
 * Accepts TCP connections and passes them to a handler, wrapped in TLS and a header disguise where
 * configured. Listen validates the settings, opens the acceptors, builds one wrapping function and
 * starts an accept loop per acceptor; the returned Listener owns those loops and closes them.
 * Register publishes the config, the dialer and the listener under one name.
 */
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

namespace {

// The accept loops of one listener, one per event loop.
class Listener final : public internet::Listener {
 public:
  explicit Listener(std::vector<std::shared_ptr<AcceptLoop<asio::ip::tcp>>> loops)
      : loops_(std::move(loops)) {}
  // Runs even after an explicit Close, so closing an accept loop twice must be harmless.
  ~Listener() override { Close(); }
  // Needs at least one loop, as front() on an empty vector is undefined.
  net::Destination Addr() const override { return loops_.front()->Addr(); }
  Error Close() override {
    for (const auto& l : loops_) l->Close();
    return {};
  }

 private:
  const std::vector<std::shared_ptr<AcceptLoop<asio::ip::tcp>>> loops_;
};

}  // namespace

Result<ListenerPtr> Listen(session::Context ctx, net::Address address, net::Port port,
                           StreamSettings settings, ConnHandler handler) {
  const tls::Config* tls_config = tls::ConfigFromStreamSettings(settings);
  // Never serve a plain stream when a security layer was asked for.
  if (settings && settings->security_settings && tls_config == nullptr) {
    return std::unexpected(
        newError("unsupported security settings: ", settings->security_type).AtError());
  }
  // The local result owns the acceptors, so the error returns further down close them again.
  auto acceptors = ListenSystemOnEveryLoop(ctx, address, port, SocketSettingsOf(settings));
  if (!acceptors) return std::unexpected(acceptors.error());
  errors::WriteToLog(newError("listening TCP on ", address.String(), ":", port.String()),
                     session::IDFromContext(ctx));

  std::shared_ptr<ConnectionAuthenticator> auth;
  // Settings that are null or of another type give a null pointer, which means no disguise.
  const auto* config =
      settings ? dynamic_cast<const Config*>(settings->protocol_settings.get()) : nullptr;
  if (config != nullptr && config->has_header_settings()) {
    auto header = serial::GetInstance(config->header_settings());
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
  // With neither layer configured the function stays empty. Otherwise it captures shared pointers,
  // so the authenticator and the TLS config live as long as the loops that hold it.
  if (auth || server_tls) {
    wrap = [auth, server_tls](std::shared_ptr<Connection> c) -> std::shared_ptr<Connection> {
      if (server_tls) c = tls::Server(std::move(c), server_tls);
      if (auth) c = auth->Server(std::move(c));
      return c;
    };
  }
  std::vector<std::shared_ptr<AcceptLoop<asio::ip::tcp>>> loops;
  loops.reserve(acceptors->size());
  // Each loop gets its own copy of the wrapper and the handler, but the authenticator and TLS
  // config behind them are shared between event loops.
  for (auto& acceptor : *acceptors) {
    loops.push_back(
        std::make_shared<AcceptLoop<asio::ip::tcp>>(std::move(acceptor), wrap, handler, newError));
  }
  // Started only once all loops exist, so no connection is handled while the set is still being
  // built.
  for (const auto& l : loops) l->Start();
  return std::make_shared<Listener>(std::move(loops));
}

void Register() {
  common::Must(
      RegisterProtocolConfigCreatorByName("tcp", [] { return std::make_unique<Config>(); }));
  common::Must(RegisterTransportDialer("tcp", Dial));
  common::Must(RegisterTransportListener("tcp", Listen));
}

}  // namespace norrix::transport::internet::tcp
