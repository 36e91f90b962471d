#pragma once
// The direct-connection outbound: the session's bytes are the bytes on the wire to its
// destination. It can replace parts of the destination, resolve domain destinations through the
// DNS client instead of leaving that to the dialer, and give its sessions their own idle timeout.

#include <memory>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/net/address.h"
#include "core/common/session/context.h"
#include "core/common/task/task.h"
#include "core/features/dns/client.h"
#include "core/features/policy/policy.h"
#include "core/proxy/freedom/config.pb.h"
#include "core/proxy/proxy.h"
#include "core/proxy/relay.h"

namespace norrix::proxy::freedom {

inline constexpr errors::Component newError{"core/proxy/freedom"};

using Config = ::norrix::core::proxy::freedom::Config;
using DomainStrategy = ::norrix::core::proxy::freedom::Config::DomainStrategy;

class Handler final : public proxy::Outbound {
 public:
  // Empty until Init; the creator initialises it once the policy manager and the DNS client exist.
  Handler() = default;

  void Init(const Config& config, std::shared_ptr<features::policy::Manager> policy_manager,
            std::shared_ptr<features::dns::Client> dns);

  // Dials the session's target (up to 5 attempts, 100 ms apart and growing) and relays both
  // directions until they end. Never interrupts the link itself.
  Awaitable<Error> Process(session::Context ctx, transport::Link link,
                           transport::internet::Dialer& dialer) override;
  // A TCP session whose client socket and dialled target are plain stream sockets is moved by
  // the inbound's relay alone (proxy::ClientRelay).
  bool TakesClientSocket() const override { return true; }

  // The session policy: the policy of `user_level`, its idle time replaced by `timeout` when that
  // is set and the level is 0.
  features::policy::Session Policy() const;

  // One address of the domain from the DNS client, picked at random; no address when the lookup
  // fails (logged) or finds none. `local` is the dialer's send-through address, which narrows the
  // lookup to its family when the client can do that.
  Awaitable<net::Address> ResolveIP(const session::Context& ctx, const std::string& domain,
                                    const net::Address& local) const;

 private:
  // The connection to the session's target (after the destination override and, with a domain
  // strategy, resolution), dialled with retries.
  Awaitable<Result<transport::internet::ConnectionPtr>> Open(
      const session::Context& ctx, const net::Destination& target,
      transport::internet::Dialer& dialer) const;
  // Everything before the relay: the target, the connection to it, the relay made ready. Null
  // when `client` was claimed (the inbound's relay carries both sockets); after a dial that
  // succeeded `client` is claimed or declined, never left open.
  Awaitable<Result<std::shared_ptr<proxy::Relay>>> Prepare(const session::Context& ctx,
                                                           const transport::Link& link,
                                                           transport::internet::Dialer& dialer,
                                                           proxy::OfferedClient& client) const;

  std::shared_ptr<features::policy::Manager> policy_manager_;
  std::shared_ptr<features::dns::Client> dns_;
  Config config_;
};

// Registers the creator for norrix.core.proxy.freedom.Config.
void Register();

}  // namespace norrix::proxy::freedom
