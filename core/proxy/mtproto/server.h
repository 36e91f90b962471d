#pragma once
// The MTProto inbound: serves the messaging service's clients that use this system as an MTProto
// proxy with a secret. Each connection's header names a connection type and a datacenter; the
// session goes to that datacenter on port 443, the client's data decrypted and the datacenter's
// data encrypted for the client.

#include <memory>
#include <vector>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/protocol/user.h"
#include "core/features/policy/policy.h"
#include "core/proxy/mtproto/auth.h"
#include "core/proxy/proxy.h"

namespace norrix::proxy::mtproto {

class Server final : public proxy::Inbound {
 public:
  struct UserEntry {
    std::shared_ptr<const protocol::MemoryUser> user;
    std::shared_ptr<const Account> account;
  };
  Server(std::vector<UserEntry> users, std::shared_ptr<features::policy::Manager> policy_manager);

  std::vector<net::Network> Network() const override { return {net::Network::TCP}; }
  Awaitable<Error> Process(session::Context ctx, net::Network network,
                           std::shared_ptr<transport::internet::Connection> conn,
                           std::shared_ptr<features::routing::Dispatcher> dispatcher) override;

 private:
  features::policy::Session PolicyFor(uint32_t level) const;

  const std::vector<UserEntry> users_;
  std::vector<std::span<const uint8_t>> secrets_;  // of users_, in order
  const std::shared_ptr<features::policy::Manager> policy_manager_;
};

// "no user configured." without users; "invalid account" with the cause when a user's account
// cannot be decoded; "not a MTProto account" for another protocol's account.
Result<std::shared_ptr<Server>> NewServer(const session::Context& ctx, const ServerConfig& config);

}  // namespace norrix::proxy::mtproto
