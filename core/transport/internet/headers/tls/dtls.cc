/*
 * Writes a 13-byte record header from an epoch, a sequence number and a length kept per object.
 * Each call writes the current values and then advances the last two, so the first datagram
 * carries sequence 0 and length 17.
 */
#include "core/transport/internet/headers/tls/dtls.h"

#include "core/common/dice/dice.h"
#include "core/common/registry.h"

namespace norrix::transport::internet::headers::tls {

DTLS::DTLS() : epoch_(dice::RollUint16()) {}

void DTLS::Serialize(std::span<uint8_t> b) {
  b[0] = 0x17;
  b[1] = 0xFE;
  b[2] = 0xFD;
  b[3] = static_cast<uint8_t>(epoch_ >> 8);
  b[4] = static_cast<uint8_t>(epoch_);
  // The high 16 bits of the 48-bit DTLS sequence number; sequence_ fills only the low 32.
  b[5] = 0x00;
  b[6] = 0x00;
  b[7] = static_cast<uint8_t>(sequence_ >> 24);
  b[8] = static_cast<uint8_t>(sequence_ >> 16);
  b[9] = static_cast<uint8_t>(sequence_ >> 8);
  b[10] = static_cast<uint8_t>(sequence_);
  b[11] = static_cast<uint8_t>(length_ >> 8);
  b[12] = static_cast<uint8_t>(length_);
  ++sequence_;
  // After 85, 85 + 17 = 102 passes 100, so the next length is 85 - 33 = 52.
  length_ = length_ + 17 <= 100 ? length_ + 17 : length_ - 33;
}

std::shared_ptr<DTLS> New(const session::Context&, const PacketConfig&) {
  return std::make_shared<DTLS>();
}

void Register() {
  common::Must(common::RegisterConfig<PacketConfig>(
      [](const session::Context& ctx, const PacketConfig& c)
          -> Result<std::shared_ptr<common::Object>> { return New(ctx, c); }));
}

}  // namespace norrix::transport::internet::headers::tls
