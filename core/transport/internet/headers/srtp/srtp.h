#pragma once
// A packet header that makes datagrams look like SRTP media: a fixed first word and a
// sequence number that counts up per datagram.

#include <cstdint>
#include <memory>
#include <span>

#include "core/common/session/context.h"
#include "core/transport/internet/header.h"
#include "core/transport/internet/headers/srtp/config.pb.h"

namespace norrix::transport::internet::headers::srtp {

using Config = ::norrix::core::transport::internet::headers::srtp::Config;

class SRTP final : public PacketHeader {
 public:
  SRTP();
  int32_t Size() const override { return 4; }
  // 0xB5 0xE8, then the sequence number after counting it up (big-endian).
  void Serialize(std::span<uint8_t> b) override;

 private:
  uint16_t header_ = 0xB5E8;
  uint16_t number_;
};

// The creator; the settings do not change the bytes.
std::shared_ptr<SRTP> New(const session::Context& ctx, const Config& config);

// Registers the creator for Config.
void Register();

}  // namespace norrix::transport::internet::headers::srtp
