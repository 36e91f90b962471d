#pragma once
// The mKCP settings: each value or its default, the sizes derived from them, the packet header
// they select, and the bounds every connection is checked against.

#include <cstdint>
#include <memory>

#include "core/common/errors/errors.h"
#include "core/transport/internet/header.h"
#include "core/transport/internet/kcp/config.pb.h"

namespace norrix::transport::internet::kcp {

inline constexpr errors::Component newError{"core/transport/internet/kcp"};

using Config = ::norrix::core::transport::internet::kcp::Config;

// Every datagram and every segment is built in one pooled buffer of this size.
inline constexpr uint32_t kMaxMTU = 2048;
// The bytes the datagram protection adds in front of a segment.
inline constexpr uint32_t kAuthOverhead = 6;
// The fixed part of a data segment in front of its payload.
inline constexpr uint32_t kDataSegmentOverhead = 18;

// The setting or its default (1350, 50, 5, 20, 2 MiB); a present sub-message counts with its
// value, 0 included. `c` may be null (all defaults).
uint32_t GetMTUValue(const Config* c);
uint32_t GetTTIValue(const Config* c);
uint32_t GetUplinkCapacityValue(const Config* c);
uint32_t GetDownlinkCapacityValue(const Config* c);
uint32_t GetWriteBufferSize(const Config* c);

// Full-size segments the capacity carries in one update interval, at least 8 (unsigned 32-bit
// arithmetic, truncating). Settings outside the bounds of CheckConfig give the floor of 8 instead
// of dividing by zero.
uint32_t GetSendingInFlightSize(const Config* c);
uint32_t GetReceivingInFlightSize(const Config* c);
// Segments that may wait in the sending window: write buffer / MTU (0 for an MTU of 0).
uint32_t GetSendingBufferSize(const Config* c);

// None when the settings fit what a connection is built with: MTU at most 2048 and leaving at
// least one payload byte behind a header of `header_size` bytes, TTI from 1 to 1000.
Error CheckConfig(const Config* c, int32_t header_size);

// The configured packet header, or null without header_config. Decoding and creation errors are
// returned unchanged.
Result<std::shared_ptr<PacketHeader>> GetPackerHeader(const Config* c);

}  // namespace norrix::transport::internet::kcp
