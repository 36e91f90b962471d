#pragma once
// The policy app: session policies per user level and the system policy, from configuration.
//
// Each configured level is the built-in session default with the configured values laid over it;
// every other level (level 1 included) gets the plain session default. The table is built once
// and only read afterwards, so lookups take no lock.

#include <cstdint>
#include <map>

#include "core/app/policy/config.pb.h"
#include "core/features/policy/policy.h"

namespace norrix::app::policy {

class Instance final : public features::policy::Manager {
 public:
  explicit Instance(const ::norrix::core::app::policy::Config& config);

  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::policy::ManagerType(); }

  features::policy::Session ForLevel(uint32_t level) const override;
  features::policy::System ForSystem() const override;

 private:
  // Converted once at creation: lookups happen per session.
  std::map<uint32_t, features::policy::Session> levels_;
  features::policy::System system_;
};

// Registers the creator for norrix.core.app.policy.Config.
void Register();

}  // namespace norrix::app::policy
