#pragma once
// The Shadowsocks inbound: serves TCP connections and, when enabled, UDP datagrams of clients that
// share its one user's password and cipher.

#include <memory>
#include <vector>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/protocol/user.h"
#include "core/features/policy/policy.h"
#include "core/proxy/proxy.h"
#include "core/proxy/shadowsocks/account.h"

namespace norrix::proxy::shadowsocks {

class Server final : public proxy::Inbound {
 public:
  Server(ServerConfig config, std::shared_ptr<const protocol::MemoryUser> user,
         std::shared_ptr<features::policy::Manager> policy_manager);

  // The configured networks (TCP when none), with UDP appended when UDP is enabled.
  std::vector<net::Network> Network() const override;

  // TCP: one request, then the relay. UDP: the datagrams of one client source, each to the
  // destination it names. Any other network fails with "unknown network: ".
  Awaitable<Error> Process(session::Context ctx, net::Network network,
                           std::shared_ptr<transport::internet::Connection> conn,
                           std::shared_ptr<features::routing::Dispatcher> dispatcher) override;

 private:
  features::policy::Session Policy() const;
  Awaitable<Error> HandleConnection(session::Context ctx,
                                    std::shared_ptr<transport::internet::Connection> conn,
                                    std::shared_ptr<features::routing::Dispatcher> dispatcher);
  Awaitable<Error> HandleUDPPayload(session::Context ctx,
                                    std::shared_ptr<transport::internet::Connection> conn,
                                    std::shared_ptr<features::routing::Dispatcher> dispatcher);

  const ServerConfig config_;
  const std::shared_ptr<const protocol::MemoryUser> user_;
  const std::shared_ptr<features::policy::Manager> policy_manager_;
};

// "user is not specified" without a user, "failed to parse user account" when it cannot be built,
// and "user account is not a Shadowsocks account" for another protocol's account.
Result<std::shared_ptr<Server>> NewServer(const session::Context& ctx, const ServerConfig& config);

}  // namespace norrix::proxy::shadowsocks
