#pragma once
// The destination that marks a proxy connection as a carrier of multiplexed sessions. Proxy
// protocols that cannot name it in their headers (a request command instead of an address) map
// it to and from this constant; every peer uses the same value.

#include <string>
#include <string_view>

#include "core/common/net/address.h"
#include "core/common/net/destination.h"

namespace norrix::mux {

// A name under the reserved .invalid domain, so it can never be resolved by mistake.
inline constexpr std::string_view kMuxMarkerDomain = "v1.mux.norrix.invalid";
inline constexpr uint16_t kMuxMarkerPort = 9527;

inline const net::Destination& MuxMarkerDestination() {
  static const net::Destination d = net::TCPDestination(
      net::DomainAddress(std::string(kMuxMarkerDomain)), net::Port(kMuxMarkerPort));
  return d;
}

}  // namespace norrix::mux
