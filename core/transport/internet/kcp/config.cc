/*
 * Turns the optional mKCP settings into the numbers a connection works with. Each getter falls
 * back to a default when the config or its sub-message is absent, and the derived sizes are built
 * on those getters, so a null config works throughout. CheckConfig has to pass before a connection
 * is built, because the payload size is later computed by plain unsigned subtraction.
 */
#include "core/transport/internet/kcp/config.h"

#include "core/common/serial/typed_message.h"

namespace norrix::transport::internet::kcp {

namespace {

// With the defaults and a capacity of 5: 5242880 bytes / 1350 = 3883 segments a second, / 20
// updates a second = 194. A capacity of 4096 wraps to 0 bytes and gets the floor of 8.
uint32_t InFlightSize(const Config* c, uint32_t capacity) {
  const uint32_t mtu = GetMTUValue(c);
  const uint32_t tti = GetTTIValue(c);
  // Out-of-bounds settings are refused where connections are made; here they only must not
  // divide by zero.
  if (mtu == 0 || tti == 0 || tti > 1000) return 8;
  const uint32_t bytes = capacity * 1024u * 1024u;  // wraps modulo 2^32 on purpose
  const uint32_t size = bytes / mtu / (1000u / tti);
  return size < 8 ? 8 : size;
}

}  // namespace

uint32_t GetMTUValue(const Config* c) {
  return c != nullptr && c->has_mtu() ? c->mtu().value() : 1350;
}

uint32_t GetTTIValue(const Config* c) {
  return c != nullptr && c->has_tti() ? c->tti().value() : 50;
}

uint32_t GetUplinkCapacityValue(const Config* c) {
  return c != nullptr && c->has_uplink_capacity() ? c->uplink_capacity().value() : 5;
}

uint32_t GetDownlinkCapacityValue(const Config* c) {
  return c != nullptr && c->has_downlink_capacity() ? c->downlink_capacity().value() : 20;
}

uint32_t GetWriteBufferSize(const Config* c) {
  return c != nullptr && c->has_write_buffer() ? c->write_buffer().size() : 2 * 1024 * 1024;
}

uint32_t GetSendingInFlightSize(const Config* c) {
  return InFlightSize(c, GetUplinkCapacityValue(c));
}

uint32_t GetReceivingInFlightSize(const Config* c) {
  return InFlightSize(c, GetDownlinkCapacityValue(c));
}

// With the defaults, 2097152 / 1350 gives 1553 segments.
uint32_t GetSendingBufferSize(const Config* c) {
  const uint32_t mtu = GetMTUValue(c);
  return mtu == 0 ? 0 : GetWriteBufferSize(c) / mtu;
}

Error CheckConfig(const Config* c, int32_t header_size) {
  const uint32_t mtu = GetMTUValue(c);
  const uint32_t tti = GetTTIValue(c);
  const uint64_t overhead =
      static_cast<uint64_t>(header_size) + kAuthOverhead + kDataSegmentOverhead;
  // With a `header_size` of 0 the overhead is 24, so 25 is the smallest MTU accepted.
  if (mtu > kMaxMTU || mtu <= overhead) {
    return newError("invalid mKCP settings: MTU ", mtu, " must be above ", overhead,
                    " and at most ", kMaxMTU)
        .AtError();
  }
  if (tti == 0 || tti > 1000) {
    return newError("invalid mKCP settings: TTI ", tti, " must be from 1 to 1000").AtError();
  }
  return {};
}

Result<std::shared_ptr<PacketHeader>> GetPackerHeader(const Config* c) {
  if (c == nullptr || !c->has_header_config()) return std::shared_ptr<PacketHeader>();
  auto instance = serial::GetInstance(c->header_config());
  if (!instance) return std::unexpected(instance.error());
  return CreatePacketHeader(**instance);
}

}  // namespace norrix::transport::internet::kcp
