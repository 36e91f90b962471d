// The SOCKS 5 UDP request header at the front of a datagram; what decodes must encode again.

#include "core/common/buf/buffer.h"
#include "core/proxy/socks/protocol.h"

using namespace norrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(buf::kSize)) return 0;
  buf::Buffer packet = buf::New();
  packet.Write({data, size});
  auto header = proxy::socks::DecodeUDPPacket(packet);
  if (!header) return 0;
  // What decoded encodes again and decodes to the same header and payload.
  auto again = proxy::socks::EncodeUDPPacket(*header, packet.Bytes());
  if (!again) __builtin_trap();
  auto back = proxy::socks::DecodeUDPPacket(*again);
  if (!back || back->address != header->address || back->port != header->port ||
      again->String() != packet.String()) {
    __builtin_trap();
  }
  return 0;
}
