#pragma once
// A packet header that makes datagrams look like uTP packets: the same four bytes (a
// connection ID chosen at creation, type 1, no extension) in front of every datagram.

#include <cstdint>
#include <memory>
#include <span>

#include "core/common/session/context.h"
#include "core/transport/internet/header.h"
#include "core/transport/internet/headers/utp/config.pb.h"

namespace norrix::transport::internet::headers::utp {

using Config = ::norrix::core::transport::internet::headers::utp::Config;

class UTP final : public PacketHeader {
 public:
  UTP();
  int32_t Size() const override { return 4; }
  // The connection ID (big-endian), 0x01, 0x00.
  void Serialize(std::span<uint8_t> b) override;

 private:
  uint8_t header_ = 1;
  uint8_t extension_ = 0;
  uint16_t connection_id_;
};

// The creator; the settings do not change the bytes.
std::shared_ptr<UTP> New(const session::Context& ctx, const Config& config);

// Registers the creator for Config.
void Register();

}  // namespace norrix::transport::internet::headers::utp
