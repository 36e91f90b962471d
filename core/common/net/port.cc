/*
 * Checks and converts numbers and decimal text to ports.
 */
#include "core/common/net/port.h"

#include "core/common/net/address.h"

namespace norrix::net {

Result<Port> PortFromInt(uint32_t v) {
  if (v > 65535) return std::unexpected(newError("invalid port range: ", v));
  return Port(static_cast<uint16_t>(v));
}

Result<Port> PortFromString(std::string_view text) {
  uint64_t v = 0;
  bool ok = !text.empty();
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v cannot overflow however long the text is, and the cast to 32
    // bits below loses nothing.
    if (v > UINT32_MAX) {
      ok = false;
      break;
    }
  }
  if (!ok) return std::unexpected(newError("invalid port range: ", std::string(text)));
  return PortFromInt(static_cast<uint32_t>(v));
}

}  // namespace norrix::net
