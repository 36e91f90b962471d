#include "core/common/common.h"
#include "core/common/session/session.h"
#include "core/transport/internet/accept_loop.h"
#include "core/transport/internet/http/http.h"
#include "core/transport/internet/http/session.h"
#include "core/transport/internet/system_listener.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/conn.h"

namespace norrix::transport::internet::http {

namespace {

class Listener final : public internet::Listener {
 public:
  explicit Listener(std::shared_ptr<AcceptLoop<asio::ip::tcp>> loop) : loop_(std::move(loop)) {}
  ~Listener() override { loop_->Close(); }
  net::Destination Addr() const override { return loop_->Addr(); }
  Error Close() override {
    loop_->Close();
    return {};
  }

 private:
  std::shared_ptr<AcceptLoop<asio::ip::tcp>> loop_;
};

}  // namespace

Result<ListenerPtr> Listen(session::Context ctx, net::Address address, net::Port port,
                           StreamSettings settings, ConnHandler handler) {
  static const Config kEmpty;
  const auto* config =
      settings ? dynamic_cast<const Config*>(settings->protocol_settings.get()) : nullptr;
  if (config == nullptr) config = &kEmpty;
  const tls::Config* tls_config = tls::ConfigFromStreamSettings(settings);
  if (tls_config == nullptr) {
    return std::unexpected(newError("TLS must be enabled for http transport.").AtWarning());
  }
  // Bound before the listener is handed out, so that a port in use fails the listen.
  auto acceptor = ListenSystem(ctx, address, port, SocketSettingsOf(settings));
  if (!acceptor) {
    return std::unexpected(newError("failed to listen on", address.String(), ":", port.String())
                               .Base(acceptor.error()));
  }
  errors::WriteToLog(newError("listening HTTP/2 on ", address.String(), ":", port.String()),
                     session::IDFromContext(ctx));
  AcceptLoop<asio::ip::tcp>::Wrap wrap =
      [server_tls = tls::GetTLSConfig(*tls_config, {tls::WithNextProto({"h2"})})](
          ConnectionPtr c) -> ConnectionPtr { return tls::Server(std::move(c), server_tls); };
  // Requests for another host, or for a path outside the configured one, get 404.
  H2Session::Decide decide = [config = *config,
                              path = GetNormalizedPath(*config)](const RequestHead& head) {
    if (!IsValidHost(config, head.host)) return 404;
    std::string_view p = head.path;
    p = p.substr(0, p.find('?'));
    if (!p.starts_with(path)) return 404;
    return 200;
  };
  ConnHandler serve = [decide = std::move(decide), handler = std::move(handler)](ConnectionPtr c) {
    std::make_shared<H2Session>(std::move(c), H2Session::Role::kServer)->Serve(decide, handler);
  };
  auto loop = std::make_shared<AcceptLoop<asio::ip::tcp>>(std::move(*acceptor), std::move(wrap),
                                                          std::move(serve), newError);
  loop->Start();
  return std::make_shared<Listener>(std::move(loop));
}

void Register() {
  common::Must(
      RegisterProtocolConfigCreatorByName("http", [] { return std::make_unique<Config>(); }));
  common::Must(RegisterTransportDialer("http", Dial));
  common::Must(RegisterTransportListener("http", Listen));
}

}  // namespace norrix::transport::internet::http
