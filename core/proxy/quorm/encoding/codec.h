#pragma once
// The address codec of Quorm headers: port first, then type 1 IPv4, 2 domain, 3 IPv6.

#include "core/common/protocol/address.h"

namespace norrix::proxy::quorm::encoding {

const protocol::AddressSerializer& AddressParser();

}  // namespace norrix::proxy::quorm::encoding
