#pragma once
// Reaching an upstream server of a client-side proxy: the server list and its round-robin pick,
// the dial attempts with their pauses, and the connection's close when the session is done with
// it.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/net/network.h"
#include "core/common/protocol/server_spec.h"
#include "core/common/session/context.h"
#include "core/common/session/session.h"
#include "core/features/policy/policy.h"
#include "core/proxy/proxy.h"
#include "core/transport/internet/connection.h"
#include "core/transport/internet/dialer.h"

namespace norrix::proxy {

// An outbound that carries each session to one of its upstream servers, taken round-robin.
class ServerListOutbound : public Outbound {
 public:
  ServerListOutbound(std::shared_ptr<protocol::ServerList> servers,
                     std::shared_ptr<features::policy::Manager> policy_manager)
      : picker_(std::move(servers)), policy_manager_(std::move(policy_manager)) {}

 protected:
  // The policy of a user level: the defaults without a policy manager.
  features::policy::Session PolicyFor(uint32_t level) const;

  protocol::RoundRobinServerPicker picker_;
  const std::shared_ptr<features::policy::Manager> policy_manager_;
};

// The servers of a client configuration; an entry that cannot be built fails as `failed` in the
// component's name, with the cause.
template <typename Endpoints>
Result<std::shared_ptr<protocol::ServerList>> NewServerList(const Endpoints& endpoints,
                                                            const errors::Component& component,
                                                            const char* failed) {
  auto servers = std::make_shared<protocol::ServerList>();
  for (const protocol::ServerEndpoint& endpoint : endpoints) {
    Result<std::shared_ptr<protocol::ServerSpec>> server = protocol::NewServerSpecFromPB(endpoint);
    if (!server) return std::unexpected(component(failed).Base(server.error()));
    servers->AddServer(std::move(*server));
  }
  return servers;
}

// The policy manager of the instance that `ctx` names; null without one.
std::shared_ptr<features::policy::Manager> PolicyManagerOf(const session::Context& ctx);

struct ServerConnection {
  transport::internet::ConnectionPtr conn;
  std::shared_ptr<protocol::ServerSpec> server;
};

// Up to `attempts` dials (retry::ExponentialBackoff with `step_ms`), each to the picker's next
// server, over `network` when given (a UDP session reaching its server over UDP) and else over
// the server's own. The retry's error when every attempt failed ("no server available", in the
// component's name, for an attempt that found no server).
Awaitable<Result<ServerConnection>> DialServer(const session::Context& ctx,
                                               const errors::Component& component,
                                               protocol::ServerPicker& picker,
                                               transport::internet::Dialer& dialer,
                                               uint32_t attempts, uint32_t step_ms,
                                               std::optional<net::Network> network = {});

// Closes the connection when it goes out of scope; a failure to close is logged with the session
// ID under the component's name.
class CloseOnExit {
 public:
  CloseOnExit(transport::internet::ConnectionPtr conn, const errors::Component& component,
              session::ID id)
      : conn_(std::move(conn)), component_(component), id_(id) {}
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;
  ~CloseOnExit();
  // Leaves the connection to the caller (the relay that closes it from now on).
  transport::internet::ConnectionPtr Release() { return std::move(conn_); }

 private:
  transport::internet::ConnectionPtr conn_;
  const errors::Component& component_;
  session::ID id_;
};

}  // namespace norrix::proxy
