#pragma once
// The receiver settings of inbound handlers: the defaults of the allocation strategy and the
// effective sniffing settings.

#include <cstdint>
#include <memory>

#include "core/app/proxyman/config.pb.h"
#include "core/app/proxyman/sniffing.h"

namespace norrix::app::proxyman {

using AllocationStrategy = ::norrix::core::app::proxyman::AllocationStrategy;
using InboundConfig = ::norrix::core::app::proxyman::InboundConfig;
using KnownProtocols = ::norrix::core::app::proxyman::KnownProtocols;
using ReceiverConfig = ::norrix::core::app::proxyman::ReceiverConfig;

inline constexpr uint32_t kDefaultConcurrency = 3;
inline constexpr uint32_t kDefaultRefreshMinutes = 5;

// The configured value, or its default when the sub-message is absent (a present 0 stays 0).
uint32_t GetConcurrencyValue(const AllocationStrategy& s);
uint32_t GetRefreshValue(const AllocationStrategy& s);

// sniffing_settings when present; otherwise, when domain_override lists protocols, sniffing
// enabled with one override name per entry ("http", "tls"; unknown entries skipped); otherwise
// none (null).
std::shared_ptr<const SniffingConfig> GetEffectiveSniffingSettings(const ReceiverConfig& c);

}  // namespace norrix::app::proxyman
