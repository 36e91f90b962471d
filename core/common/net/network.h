#pragma once
// Networks: TCP and UDP (and the placeholders Unknown and RawTCP).

#include <span>
#include <string_view>

#include "core/common/net/network.pb.h"

namespace norrix::net {

using Network = ::norrix::core::common::net::Network;
using NetworkList = ::norrix::core::common::net::NetworkList;

// The name that socket calls take: "tcp", "udp", or "unknown" for Unknown and RawTCP.
std::string_view SystemString(Network n);

// The enum's name ("Unknown", "RawTCP", "TCP", "UDP").
std::string_view NetworkName(Network n);

bool HasNetwork(std::span<const Network> list, Network n);
bool HasNetwork(const NetworkList& list, Network n);

}  // namespace norrix::net
