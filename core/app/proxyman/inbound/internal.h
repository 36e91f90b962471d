#pragma once
// Private to core/app/proxyman/inbound: what both handler kinds take from their configuration.

#include <memory>
#include <string>

#include "core/app/proxyman/config.h"
#include "core/common/errors/errors.h"
#include "core/common/net/address.h"
#include "core/features/stats/stats.h"
#include "core/transport/internet/config.h"

namespace norrix::core {
class Instance;
}

namespace norrix::app::proxyman::inbound::internal {

struct Counters {
  std::shared_ptr<features::stats::Counter> uplink;
  std::shared_ptr<features::stats::Counter> downlink;
};

// The inbound traffic counters of a tagged handler, when the system policy asks for them.
Counters InboundCounters(const core::Instance& instance, const std::string& tag);

// `listen`, or 0.0.0.0 when absent.
net::Address ListenAddress(const ReceiverConfig& receiver);

// The stream settings of the receiver, given a socket configuration that asks for original
// destinations (Redirect unless TProxy is set) when the receiver wants them. The error of a bad
// stream configuration is returned as it came.
Result<transport::internet::StreamSettings> ReceiverStreamSettings(const ReceiverConfig& receiver);

// Refuses receiver settings the handlers cannot work with.
Error CheckReceiver(const ReceiverConfig& receiver);

}  // namespace norrix::app::proxyman::inbound::internal
