/*
 * Builds the reverse proxy from its config and drives it. New waits through RequireFeatures for
 * the dispatcher and outbound manager, Init fills the bridge and portal lists, and Start and Close
 * walk those lists, bridges first. Register ties New to the Config message, so creating an object
 * from such a message yields this feature.
 */
#include "core/app/reverse/reverse.h"

#include <utility>

#include "core/common/common.h"
#include "core/common/registry.h"
#include "core/instance.h"

namespace norrix::app::reverse {

Result<std::shared_ptr<Reverse>> Reverse::New(const session::Context& ctx, const Config& config) {
  auto r = std::make_shared<Reverse>();
  // The callback holds its own reference to r and a copy of config, so both stay valid if it runs
  // after New has returned.
  Error err = core::RequireFeatures(
      ctx, [r, config](std::shared_ptr<features::routing::Dispatcher> dispatcher,
                       std::shared_ptr<features::outbound::Manager> ohm) {
        return r->Init(config, std::move(dispatcher), std::move(ohm));
      });
  if (err) return std::unexpected(err);
  return r;
}

Error Reverse::Init(const Config& config, std::shared_ptr<features::routing::Dispatcher> dispatcher,
                    std::shared_ptr<features::outbound::Manager> ohm) {
  for (const BridgeConfig& bc : config.bridge_config()) {
    // Every bridge shares the dispatcher, so it is passed on without a move.
    Result<std::unique_ptr<Bridge>> b = Bridge::New(bc, dispatcher);
    if (!b) return b.error();
    bridges_.push_back(std::move(*b));
  }
  for (const PortalConfig& pc : config.portal_config()) {
    Result<std::shared_ptr<Portal>> p = Portal::New(pc, ohm);
    if (!p) return p.error();
    portals_.push_back(std::move(*p));
  }
  return {};
}

Error Reverse::Start() {
  for (const auto& b : bridges_) {
    if (Error err = b->Start()) return err;
  }
  for (const auto& p : portals_) {
    if (Error err = p->Start()) return err;
  }
  return {};
}

Error Reverse::Close() {
  for (const auto& b : bridges_) {
    if (Error err = b->Close()) return err;
  }
  for (const auto& p : portals_) {
    if (Error err = p->Close()) return err;
  }
  return {};
}

void Register() { common::Must(common::RegisterMaker<Config>(Reverse::New)); }

}  // namespace norrix::app::reverse
