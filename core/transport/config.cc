/*
 * Copies the message's transport entries into a new immutable vector and hands it over as the
 * global list, replacing the old one.
 */
#include "core/transport/config.h"

#include <memory>
#include <vector>

#include "core/transport/internet/config.h"

namespace norrix::transport {

void Apply(const Config* config) {
  if (config == nullptr) return;
  internet::SetGlobalTransportSettings(
      std::make_shared<const std::vector<internet::TransportConfig>>(
          config->transport_settings().begin(), config->transport_settings().end()));
}

}  // namespace norrix::transport
