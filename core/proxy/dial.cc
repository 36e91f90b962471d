/*
 * Connects client-side proxies to their upstream servers. Each attempt picks a server and dials
 * it; a failure goes back to the retry strategy, so another attempt means another pick. The
 * connection is returned with the server it reached, and a scope guard closes it unless it has
 * been released.
 */
#include "core/proxy/dial.h"

#include "core/common/retry/retry.h"
#include "core/instance.h"

namespace norrix::proxy {

Awaitable<Result<ServerConnection>> DialServer(const session::Context& ctx,
                                               const errors::Component& component,
                                               protocol::ServerPicker& picker,
                                               transport::internet::Dialer& dialer,
                                               uint32_t attempts, uint32_t step_ms,
                                               std::optional<net::Network> network) {
  ServerConnection out;
  retry::Strategy dial_retry = retry::ExponentialBackoff(attempts, step_ms);
  Error err = co_await dial_retry.On([&]() -> Awaitable<Error> {
    std::shared_ptr<protocol::ServerSpec> picked = picker.PickServer();
    if (!picked) co_return component("no server available");
    net::Destination dest = picked->Destination();
    // Changes a local copy, so the shared server entry keeps its own network.
    if (network) dest.network = *network;
    Result<transport::internet::ConnectionPtr> dialed = co_await dialer.Dial(ctx, dest);
    if (!dialed) co_return dialed.error();
    // Filled only after a successful dial, so a connection is always paired with its own server.
    out.conn = std::move(*dialed);
    out.server = std::move(picked);
    co_return Error();
  });
  if (err) co_return std::unexpected(err);
  co_return out;
}

CloseOnExit::~CloseOnExit() {
  // Release() has moved the connection out, and its new owner closes it.
  if (!conn_) return;
  if (Error e = conn_->Close()) {
    errors::WriteToLog(component_("failed to closed connection").Base(e), id_);
  }
}

features::policy::Session ServerListOutbound::PolicyFor(uint32_t level) const {
  return policy_manager_ ? policy_manager_->ForLevel(level) : features::policy::SessionDefault();
}

// A null result is usable: PolicyFor then falls back to the defaults.
std::shared_ptr<features::policy::Manager> PolicyManagerOf(const session::Context& ctx) {
  if (auto instance = core::FromContext(ctx)) {
    return instance->GetFeature<features::policy::Manager>();
  }
  return nullptr;
}

}  // namespace norrix::proxy
