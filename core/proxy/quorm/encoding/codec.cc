/*
 * Builds one address codec on the first call and returns that same object afterwards; C++ guards
 * the initialization of a function-local static against concurrent first calls.
 */
#include "core/proxy/quorm/encoding/codec.h"

namespace norrix::proxy::quorm::encoding {

const protocol::AddressSerializer& AddressParser() {
  static const protocol::AddressSerializer parser = protocol::NewAddressParser({
      protocol::PortThenAddress(),
      protocol::AddressFamilyByte(1, net::AddressFamily::kIPv4),
      protocol::AddressFamilyByte(2, net::AddressFamily::kDomain),
      protocol::AddressFamilyByte(3, net::AddressFamily::kIPv6),
  });
  return parser;
}

}  // namespace norrix::proxy::quorm::encoding
