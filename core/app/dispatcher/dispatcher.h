#pragma once
// The server's dispatcher: every session toward a destination starts here. Dispatch joins the
// inbound side to the outbound side with a pair of pipes, attaches the user's traffic counters,
// and leaves routing to a task of the session's own: it may first sniff the client's first bytes
// (the protocol and the real host name), then asks the router for an outbound tag and hands the
// session to that outbound handler (or the default one).

#include <memory>

#include "core/app/dispatcher/config.pb.h"
#include "core/app/dispatcher/sniffer.h"
#include "core/common/asio.h"
#include "core/features/outbound/outbound.h"
#include "core/features/policy/policy.h"
#include "core/features/routing/dispatcher.h"
#include "core/features/routing/router.h"
#include "core/features/stats/stats.h"

namespace norrix::app::dispatcher {

using Config = ::norrix::core::app::dispatcher::Config;

class DefaultDispatcher final : public features::routing::Dispatcher,
                                public std::enable_shared_from_this<DefaultDispatcher> {
 public:
  // Routing tasks run on the session's loop; on `ex` for a context that names none and a caller
  // that runs no loop.
  explicit DefaultDispatcher(Executor ex);
  DefaultDispatcher();

  // Stores the features the dispatcher works with; always succeeds.
  Error Init(const Config& config, std::shared_ptr<features::outbound::Manager> ohm,
             std::shared_ptr<features::routing::Router> router,
             std::shared_ptr<features::policy::Manager> policy,
             std::shared_ptr<features::stats::Manager> stats);

  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::routing::DispatcherType(); }

  // Returns the inbound side of the session's link at once; never fails. A destination without a
  // network is a programming error and stops the process.
  Result<transport::Link> Dispatch(session::Context ctx, const net::Destination& dest) override;

 private:
  struct LinkPair {
    transport::Link inbound;
    transport::Link outbound;
  };
  LinkPair MakeLinks(const session::Context& ctx);
  Awaitable<void> SniffAndRoute(session::Context ctx, transport::Link link, net::Destination dest);
  Awaitable<void> RoutedDispatch(session::Context ctx, transport::Link link, net::Destination dest);

  Executor executor_;
  std::shared_ptr<features::outbound::Manager> ohm_;
  std::shared_ptr<features::routing::Router> router_;
  std::shared_ptr<features::policy::Manager> policy_;
  std::shared_ptr<features::stats::Manager> stats_;
};

// Registers the creator for Config: a DefaultDispatcher initialised once the outbound handler
// manager, the router, the policy manager and the statistics manager are all registered.
void Register();

}  // namespace norrix::app::dispatcher
