#include "core/app/policy/policy.h"

#include <chrono>
#include <memory>

#include "core/common/common.h"
#include "core/common/registry.h"

namespace norrix::app::policy {
namespace {

using ::norrix::core::app::policy::Config;
using ::norrix::core::app::policy::Policy;
using ::norrix::core::app::policy::Second;
using ::norrix::core::app::policy::SystemPolicy;

std::chrono::nanoseconds Duration(const Second& s) { return std::chrono::seconds(s.value()); }

// Timeouts 4, 300, 1 and 1 seconds, no statistics part, the process-wide default buffer size.
Policy DefaultPolicy() {
  Policy p;
  Policy::Timeout* t = p.mutable_timeout();
  t->mutable_handshake()->set_value(4);
  t->mutable_connection_idle()->set_value(300);
  t->mutable_uplink_only()->set_value(1);
  t->mutable_downlink_only()->set_value(1);
  p.mutable_buffer()->set_connection(features::policy::DefaultBufferSize());
  return p;
}

// Lays `other` over `policy`: the timeouts `other` sets replace those of `policy`; its statistics
// part is taken whole when `policy` has none yet; its buffer size replaces that of `policy`.
void OverrideWith(Policy& policy, const Policy& other) {
  if (other.has_timeout()) {
    const Policy::Timeout& from = other.timeout();
    Policy::Timeout* to = policy.mutable_timeout();
    if (from.has_handshake()) *to->mutable_handshake() = from.handshake();
    if (from.has_connection_idle()) *to->mutable_connection_idle() = from.connection_idle();
    if (from.has_uplink_only()) *to->mutable_uplink_only() = from.uplink_only();
    if (from.has_downlink_only()) *to->mutable_downlink_only() = from.downlink_only();
  }
  if (other.has_stats() && !policy.has_stats()) *policy.mutable_stats() = other.stats();
  if (other.has_buffer()) policy.mutable_buffer()->set_connection(other.buffer().connection());
}

features::policy::Session ToSession(const Policy& policy) {
  features::policy::Session s;
  // Absent parts read as their defaults: zero seconds, counting off, buffer 0.
  s.timeouts.handshake = Duration(policy.timeout().handshake());
  s.timeouts.connection_idle = Duration(policy.timeout().connection_idle());
  s.timeouts.uplink_only = Duration(policy.timeout().uplink_only());
  s.timeouts.downlink_only = Duration(policy.timeout().downlink_only());
  s.stats.user_uplink = policy.stats().user_uplink();
  s.stats.user_downlink = policy.stats().user_downlink();
  s.buffer.per_connection = policy.buffer().connection();
  return s;
}

features::policy::System ToSystem(const SystemPolicy& system) {
  features::policy::System s;
  s.stats.inbound_uplink = system.stats().inbound_uplink();
  s.stats.inbound_downlink = system.stats().inbound_downlink();
  return s;
}

}  // namespace

Instance::Instance(const Config& config) {
  for (const auto& [level, configured] : config.level()) {
    Policy merged = DefaultPolicy();
    OverrideWith(merged, configured);
    levels_.emplace(level, ToSession(merged));
  }
  // No system policy (or no statistics part) counts nothing.
  system_ = ToSystem(config.system());
}

features::policy::Session Instance::ForLevel(uint32_t level) const {
  auto it = levels_.find(level);
  if (it == levels_.end()) return features::policy::SessionDefault();
  return it->second;
}

features::policy::System Instance::ForSystem() const { return system_; }

void Register() {
  common::Must(common::RegisterConfig<Config>(
      [](const session::Context&, const Config& config) -> Result<std::shared_ptr<common::Object>> {
        return std::make_shared<Instance>(config);
      }));
}

}  // namespace norrix::app::policy
