#pragma once
// The HTTP proxy inbound: an HTTP/1.1 forward proxy for browsers and command-line tools.
//
// A connection carries requests one after another. A CONNECT opens a tunnel that is relayed byte
// for byte and ends the connection; a plain request with an absolute URL is forwarded upstream in
// origin form and answered with the upstream's response, after which the connection carries the
// client's next request when the response's length was known and the client asked to keep the
// connection ("Proxy-Connection: keep-alive"). With accounts configured, every request must carry
// Basic proxy credentials.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/net/destination.h"
#include "core/features/policy/policy.h"
#include "core/proxy/http/config.h"
#include "core/proxy/proxy.h"
#include "core/proxy/relay.h"

namespace norrix::proxy::http {

class MessageReader;
struct Request;

class Server final : public proxy::Inbound {
 public:
  Server(std::shared_ptr<const ServerConfig> config,
         std::shared_ptr<features::policy::Manager> policy_manager);

  // TCP only.
  std::vector<net::Network> Network() const override;

  // Serves one client connection: its requests, until a tunnel, a request the client does not
  // keep the connection after, or a failure. Any network but TCP fails.
  Awaitable<Error> Process(session::Context ctx, net::Network network,
                           std::shared_ptr<transport::internet::Connection> conn,
                           std::shared_ptr<features::routing::Dispatcher> dispatcher) override;

  // The session policy of `user_level`, its idle time replaced by `timeout` when that is set and
  // the level is 0.
  features::policy::Session Policy() const;

 private:
  Awaitable<Error> ProcessTCP(session::Context ctx,
                              std::shared_ptr<transport::internet::Connection> conn,
                              std::shared_ptr<features::routing::Dispatcher> dispatcher);
  // Serves requests until the connection has nothing more to carry (none) or a tunnel is ready.
  Awaitable<Result<std::shared_ptr<proxy::Relay>>> Serve(
      const session::Context& ctx, const std::shared_ptr<transport::internet::Connection>& conn,
      features::routing::Dispatcher& dispatcher);
  // Answers the CONNECT and makes its tunnel ready.
  Awaitable<Result<std::shared_ptr<proxy::Relay>>> StartTunnel(
      const session::Context& ctx, const std::shared_ptr<transport::internet::Connection>& conn,
      const std::shared_ptr<MessageReader>& client, const net::Destination& dest,
      features::routing::Dispatcher& dispatcher) const;
  // Forwards one plain request and relays its response; true when the response was complete and
  // delimited, so that another request may follow. The request's own context (for the upstream
  // session and its idle timer) is left in `request_ctx`.
  Awaitable<Result<bool>> Forward(const session::Context& ctx, Request request,
                                  const std::shared_ptr<transport::internet::Connection>& conn,
                                  const std::shared_ptr<MessageReader>& client,
                                  const net::Destination& dest,
                                  features::routing::Dispatcher& dispatcher,
                                  std::optional<session::Context>& request_ctx) const;

  const std::shared_ptr<const ServerConfig> config_;
  const std::shared_ptr<features::policy::Manager> policy_manager_;
};

// The server of the configuration; takes the policy manager from the instance in the context.
std::shared_ptr<Server> NewServer(const session::Context& ctx, const ServerConfig& config);

}  // namespace norrix::proxy::http
