/*
 * Writes a four-byte header from a constant word and a 16-bit counter that each object keeps for
 * itself, starting at a random value.
 */
#include "core/transport/internet/headers/srtp/srtp.h"

#include "core/common/dice/dice.h"
#include "core/common/registry.h"

namespace norrix::transport::internet::headers::srtp {

SRTP::SRTP() : number_(dice::RollUint16()) {}

void SRTP::Serialize(std::span<uint8_t> b) {
  // Counted before writing, so the first datagram carries the start plus one; 0xFFFF is followed
  // by 0x0000.
  ++number_;
  b[0] = static_cast<uint8_t>(header_ >> 8);
  b[1] = static_cast<uint8_t>(header_);
  b[2] = static_cast<uint8_t>(number_ >> 8);
  b[3] = static_cast<uint8_t>(number_);
}

std::shared_ptr<SRTP> New(const session::Context&, const Config&) {
  return std::make_shared<SRTP>();
}

void Register() {
  common::Must(common::RegisterConfig<Config>(
      [](const session::Context& ctx, const Config& c) -> Result<std::shared_ptr<common::Object>> {
        return New(ctx, c);
      }));
}

}  // namespace norrix::transport::internet::headers::srtp
