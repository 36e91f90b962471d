#pragma once
// Ports and port ranges.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"
#include "core/common/net/port.pb.h"

namespace norrix::net {

using PortRange = ::norrix::core::common::net::PortRange;

// A 16-bit port number.
class Port {
 public:
  constexpr Port() = default;
  constexpr explicit Port(uint16_t v) : value_(v) {}

  constexpr uint16_t Value() const { return value_; }
  // Decimal, without leading zeros.
  std::string String() const { return std::to_string(value_); }

  friend constexpr bool operator==(Port a, Port b) = default;
  friend constexpr auto operator<=>(Port a, Port b) = default;

 private:
  uint16_t value_ = 0;
};

// An unsigned 32-bit number as a port; above 65535 fails with "invalid port range: " and the
// number.
Result<Port> PortFromInt(uint32_t v);
// Unsigned decimal text as a port; text that is no such number fails with "invalid port range: "
// and the text.
Result<Port> PortFromString(std::string_view text);
// Two bytes, big-endian.
constexpr Port PortFromBytes(const uint8_t b[2]) {
  return Port(static_cast<uint16_t>(b[0] << 8 | b[1]));
}

// The range's ends cut to 16 bits, and whether a port lies between them (inclusive).
inline Port FromPort(const PortRange& r) { return Port(static_cast<uint16_t>(r.from())); }
inline Port ToPort(const PortRange& r) { return Port(static_cast<uint16_t>(r.to())); }
inline bool Contains(const PortRange& r, Port p) { return FromPort(r) <= p && p <= ToPort(r); }

}  // namespace norrix::net

template <>
struct std::hash<norrix::net::Port> {
  size_t operator()(norrix::net::Port p) const noexcept { return p.Value(); }
};
