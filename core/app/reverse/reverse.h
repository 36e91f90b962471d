#pragma once
// The reverse proxy feature: owns the configured bridges and portals (see bridge.h, portal.h).

#include <memory>
#include <vector>

#include "core/app/reverse/bridge.h"
#include "core/app/reverse/control.h"
#include "core/app/reverse/portal.h"
#include "core/features/feature.h"
#include "core/features/outbound/outbound.h"
#include "core/features/routing/dispatcher.h"

namespace norrix::app::reverse {

class Reverse final : public features::Feature {
 public:
  // Asks the instance for its dispatcher and outbound handler manager; Init runs once both exist.
  static Result<std::shared_ptr<Reverse>> New(const session::Context& ctx, const Config& config);

  // Makes every bridge, then every portal, in order; the first error is returned.
  Error Init(const Config& config, std::shared_ptr<features::routing::Dispatcher> dispatcher,
             std::shared_ptr<features::outbound::Manager> ohm);

  features::TypeKey Type() const override { return features::TypeOf<Reverse>(); }
  // Bridges start dialling, portals' handlers join the outbound manager.
  Error Start() override;
  Error Close() override;

  const std::vector<std::unique_ptr<Bridge>>& Bridges() const { return bridges_; }
  const std::vector<std::shared_ptr<Portal>>& Portals() const { return portals_; }

 private:
  std::vector<std::unique_ptr<Bridge>> bridges_;
  std::vector<std::shared_ptr<Portal>> portals_;
};

// Registers the creator for norrix.core.app.reverse.Config.
void Register();

}  // namespace norrix::app::reverse
