#pragma once
// A packet header that makes datagrams look like WireGuard transport-data packets: the
// message type 4 and three reserved zero bytes.

#include <cstdint>
#include <memory>
#include <span>

#include "core/common/session/context.h"
#include "core/transport/internet/header.h"
#include "core/transport/internet/headers/wireguard/config.pb.h"

namespace norrix::transport::internet::headers::wireguard {

using WireguardConfig = ::norrix::core::transport::internet::headers::wireguard::WireguardConfig;

class Wireguard final : public PacketHeader {
 public:
  int32_t Size() const override { return 4; }
  void Serialize(std::span<uint8_t> b) override;
};

// The creator; the settings do not change the bytes.
std::shared_ptr<Wireguard> NewWireguard(const session::Context& ctx, const WireguardConfig& config);

// Registers the creator for WireguardConfig.
void Register();

}  // namespace norrix::transport::internet::headers::wireguard
