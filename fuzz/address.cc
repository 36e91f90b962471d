// The address-and-port codec, in the stream and the datagram form, with the port last (SOCKS 5)
// and first (Quorm): whatever reads must write back to the same bytes or, for a name that is an
// IP literal, to the IP form. And the check of a name field on its own.

#include "core/common/protocol/address.h"

#include <cstring>
#include <string>
#include <string_view>

#include "core/common/buf/buffer.h"
#include "core/proxy/quorm/encoding/codec.h"
#include "core/proxy/socks/protocol.h"
#include "fuzz/fuzz.h"

using namespace norrix;

namespace {

void Check(const protocol::AddressSerializer& codec, std::span<const uint8_t> wire) {
  // Datagram form.
  buf::Buffer packet = buf::New();
  packet.Write(wire.first(std::min<size_t>(wire.size(), buf::kSize)));
  const int32_t before = packet.Len();
  auto from_packet = codec.ReadAddressPort(packet);
  // Stream form: must agree with the datagram form on what it took.
  buf::Buffer raw = buf::New();
  fuzz::InputReader reader(wire, fuzz::ReadSizeFor(wire));
  auto from_stream = fuzz::RunSync(codec.ReadAddressPort(&raw, reader));
  if (from_packet.has_value() != from_stream.has_value()) __builtin_trap();
  if (!from_packet) return;
  const int32_t taken = before - packet.Len();
  if (raw.Len() != taken) __builtin_trap();
  if (from_packet->address != from_stream->address || from_packet->port != from_stream->port) {
    __builtin_trap();
  }
  // What was read writes back and reads again as the same destination; the bytes are the same
  // unless a name that is an IP literal came back in its IP form.
  buf::Buffer out = buf::New();
  if (codec.WriteAddressPort(out, from_packet->address, from_packet->port)) __builtin_trap();
  const std::string written = out.String();
  auto back = codec.ReadAddressPort(out);
  if (!back || back->address != from_packet->address || back->port != from_packet->port) {
    __builtin_trap();
  }
  // The same type byte means the same form: then the bytes are the same too.
  const size_t type_at = codec.PortFirst() ? 2 : 0;
  if (written.size() == static_cast<size_t>(taken) &&
      static_cast<uint8_t>(written[type_at]) == wire[type_at] &&
      std::memcmp(written.data(), wire.data(), written.size()) != 0) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> wire(data, size);
  Check(proxy::socks::AddressCodec(), wire);
  Check(proxy::quorm::encoding::AddressParser(), wire);
  (void)protocol::AddressFromDomainField(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
