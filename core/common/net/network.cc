/*
 * Maps networks to names and searches lists of them with a linear scan.
 */
#include "core/common/net/network.h"

#include <algorithm>

namespace norrix::net {

std::string_view SystemString(Network n) {
  switch (n) {
    case Network::TCP:
      return "tcp";
    case Network::UDP:
      return "udp";
    default:
      return "unknown";
  }
}

std::string_view NetworkName(Network n) { return ::norrix::core::common::net::Network_Name(n); }

bool HasNetwork(std::span<const Network> list, Network n) {
  return std::find(list.begin(), list.end(), n) != list.end();
}

bool HasNetwork(const NetworkList& list, Network n) {
  const auto& l = list.network();
  // Protobuf keeps a repeated enum field as plain ints, hence the cast before comparing.
  return std::find(l.begin(), l.end(), static_cast<int>(n)) != l.end();
}

}  // namespace norrix::net
