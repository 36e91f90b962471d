#pragma once
// The forwarding inbound: every accepted connection and every UDP flow is relayed unchanged to one
// destination, either fixed by the configuration or, with follow_redirect, the destination the
// client originally addressed before the system diverted its traffic here. Replies of
// transparently proxied UDP flows leave from the original destination's address.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/asio.h"
#include "core/common/errors/errors.h"
#include "core/common/net/address.h"
#include "core/common/net/network.h"
#include "core/common/net/port.h"
#include "core/features/policy/policy.h"
#include "core/proxy/dokodemo/config.pb.h"
#include "core/proxy/proxy.h"

namespace norrix::proxy::dokodemo {

inline constexpr errors::Component newError{"core/proxy/dokodemo"};

using Config = ::norrix::core::proxy::dokodemo::Config;

// The fixed destination's address, or no address when the field is absent or unusable.
net::Address GetPredefinedAddress(const Config& config);

class DokodemoDoor final : public proxy::Inbound {
 public:
  // Empty until Init; the creator initialises it once the policy manager exists.
  DokodemoDoor() = default;

  // Fails with "no network specified" when neither `networks` nor `network_list` names one.
  Error Init(const Config& config, std::shared_ptr<features::policy::Manager> policy_manager);

  // `networks` when it has entries, else those of `network_list`.
  std::vector<net::Network> Network() const override;

  // Relays one TCP connection or one UDP flow to its destination. The relay takes over the
  // session its owner names in `ctx` (proxy::WithSession) and this returns at once: the relay's
  // end ends the session. With no session to take over, returns when the relay has ended.
  Awaitable<Error> Process(session::Context ctx, net::Network network,
                           std::shared_ptr<transport::internet::Connection> conn,
                           std::shared_ptr<features::routing::Dispatcher> dispatcher) override;

  // The session policy: the policy of `user_level`, its idle time replaced by `timeout` when that
  // is set and the level is 0.
  features::policy::Session Policy() const;

 private:
  std::shared_ptr<features::policy::Manager> policy_manager_;
  Config config_;
  net::Address address_;
  net::Port port_;
};

// Registers the creator for norrix.core.proxy.dokodemo.Config.
void Register();

}  // namespace norrix::proxy::dokodemo
