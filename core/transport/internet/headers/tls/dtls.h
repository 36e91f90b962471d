#pragma once
// A packet header that makes datagrams look like DTLS 1.2 application-data records: a record
// header with a fixed epoch, a counting sequence number and a length that cycles through
// plausible record sizes (it has no relation to the datagram's real length).

#include <cstdint>
#include <memory>
#include <span>

#include "core/common/session/context.h"
#include "core/transport/internet/header.h"
#include "core/transport/internet/headers/tls/config.pb.h"

namespace norrix::transport::internet::headers::tls {

using PacketConfig = ::norrix::core::transport::internet::headers::tls::PacketConfig;

class DTLS final : public PacketHeader {
 public:
  DTLS();
  int32_t Size() const override { return 13; }
  // 0x17 0xFE 0xFD, the epoch, 0x00 0x00, the 32-bit sequence number, the 16-bit length; then
  // the sequence number counts up and the length moves on (+17, or -33 when that passes 100).
  void Serialize(std::span<uint8_t> b) override;

 private:
  uint16_t epoch_;
  uint16_t length_ = 17;
  uint32_t sequence_ = 0;
};

// The creator; the settings do not change the bytes.
std::shared_ptr<DTLS> New(const session::Context& ctx, const PacketConfig& config);

// Registers the creator for PacketConfig.
void Register();

}  // namespace norrix::transport::internet::headers::tls
