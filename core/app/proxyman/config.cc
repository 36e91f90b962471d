/*
 * Turns optional parts of the receiver settings into values ready for use, putting a default or a
 * derived value where a part is absent.
 */
#include "core/app/proxyman/config.h"

namespace norrix::app::proxyman {

uint32_t GetConcurrencyValue(const AllocationStrategy& s) {
  return s.has_concurrency() ? s.concurrency().value() : kDefaultConcurrency;
}

uint32_t GetRefreshValue(const AllocationStrategy& s) {
  return s.has_refresh() ? s.refresh().value() : kDefaultRefreshMinutes;
}

std::shared_ptr<const SniffingConfig> GetEffectiveSniffingSettings(const ReceiverConfig& c) {
  // A present message is copied, so the result does not depend on the lifetime of the receiver
  // settings; domain_override is then ignored, even when the message leaves sniffing disabled.
  if (c.has_sniffing_settings()) return std::make_shared<SniffingConfig>(c.sniffing_settings());
  if (c.domain_override_size() == 0) return nullptr;
  auto s = std::make_shared<SniffingConfig>();
  s->set_enabled(true);
  for (int p : c.domain_override()) {
    switch (p) {
      case ::norrix::core::app::proxyman::HTTP:
        s->add_destination_override("http");
        break;
      case ::norrix::core::app::proxyman::TLS:
        s->add_destination_override("tls");
        break;
      default:
        break;
    }
  }
  return s;
}

}  // namespace norrix::app::proxyman
