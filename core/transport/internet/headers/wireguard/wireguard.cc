/*
 * Writes the same four constant bytes for every datagram; the object holds no state, so earlier
 * calls have no effect on later ones.
 */
#include "core/transport/internet/headers/wireguard/wireguard.h"

#include "core/common/registry.h"

namespace norrix::transport::internet::headers::wireguard {

// b needs at least the four bytes that Size() reports; anything beyond them is left untouched.
void Wireguard::Serialize(std::span<uint8_t> b) {
  b[0] = 0x04;
  b[1] = 0x00;
  b[2] = 0x00;
  b[3] = 0x00;
}

std::shared_ptr<Wireguard> NewWireguard(const session::Context&, const WireguardConfig&) {
  return std::make_shared<Wireguard>();
}

void Register() {
  common::Must(common::RegisterConfig<WireguardConfig>(
      [](const session::Context& ctx, const WireguardConfig& c)
          -> Result<std::shared_ptr<common::Object>> { return NewWireguard(ctx, c); }));
}

}  // namespace norrix::transport::internet::headers::wireguard
