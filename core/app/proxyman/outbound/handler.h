#pragma once
// The outbound handler: one outbound proxy with its sender settings. It runs the proxy for each
// session the dispatcher hands it and lends itself to that proxy as the Dialer, which applies the
// stream settings, the send-through address and proxy chaining (dialling through another handler).

#include <cstdint>
#include <memory>
#include <string>

#include "core/app/proxyman/config.pb.h"
#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/mux/client.h"
#include "core/common/net/address.h"
#include "core/common/session/context.h"
#include "core/config.pb.h"
#include "core/features/outbound/outbound.h"
#include "core/proxy/proxy.h"
#include "core/transport/internet/config.h"
#include "core/transport/internet/dialer.h"

namespace norrix::app::proxyman::outbound {

inline constexpr errors::Component newError{"core/app/proxyman/outbound"};

using SenderConfig = ::norrix::core::app::proxyman::SenderConfig;

class Handler final : public features::outbound::Handler, public transport::internet::Dialer {
 public:
  Handler(std::string tag, std::weak_ptr<features::outbound::Manager> manager);

  std::string Tag() const override { return tag_; }
  Error Start() override { return {}; }
  Error Close() override;

  // Runs the outbound side of one session until it ends. The caller keeps the handler alive
  // until then.
  Awaitable<void> Dispatch(session::Context ctx, transport::Link link) override;
  // When its proxy may and nothing of the handler's own sits between: no multiplexing, no
  // chained handler.
  bool TakesClientSocket() const override;

  // Dialer: the send-through address, or no address.
  net::Address Address() const override { return via_; }
  // Dials through the handler named by the proxy settings when there is one (a connection over
  // in-memory pipes to a session of that handler), otherwise through the transport registry with
  // this handler's stream settings and send-through address.
  Awaitable<Result<transport::internet::ConnectionPtr>> Dial(session::Context ctx,
                                                             net::Destination dest) override;

  std::shared_ptr<proxy::Outbound> GetOutbound() const { return proxy_; }
  // The tag of the handler this one dials through; empty when it dials directly.
  const std::string& ChainTag() const { return chain_tag_; }

 private:
  friend Result<std::shared_ptr<Handler>> NewHandler(const session::Context& ctx,
                                                     const core::OutboundHandlerConfig& config);

  std::string tag_;
  std::weak_ptr<features::outbound::Manager> manager_;
  std::shared_ptr<const SenderConfig> sender_;
  transport::internet::StreamSettings stream_settings_;
  net::Address via_;
  std::string chain_tag_;
  std::shared_ptr<proxy::Outbound> proxy_;
  std::shared_ptr<mux::ClientManager> mux_;  // present when multiplexing is on
};

// Builds a handler from its configuration entry. The context carries the Instance, whose outbound
// handler manager the handler uses for chaining.
Result<std::shared_ptr<Handler>> NewHandler(const session::Context& ctx,
                                            const core::OutboundHandlerConfig& config);

}  // namespace norrix::app::proxyman::outbound
