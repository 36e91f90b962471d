/*
 * Turns frame metadata into bytes and back. WriteTo appends to a buffer and fills in the length
 * field last; ReadMetadata takes that field off the connection, reads exactly that many bytes into
 * a fresh buffer and hands them to UnmarshalFromBuffer. Both directions share one address codec,
 * so their port and address layouts cannot drift apart.
 */
#include "core/common/mux/frame.h"

#include <cstring>
#include <utility>

#include "core/common/buf/io.h"
#include "core/common/protocol/address.h"

namespace norrix::mux {

namespace {

const protocol::AddressSerializer& Codec() {
  static const protocol::AddressSerializer codec = protocol::NewAddressParser({
      protocol::AddressFamilyByte(1, net::AddressFamily::kIPv4),
      protocol::AddressFamilyByte(2, net::AddressFamily::kDomain),
      protocol::AddressFamilyByte(3, net::AddressFamily::kIPv6),
      protocol::PortThenAddress(),
  });
  return codec;
}

void Put16(std::span<uint8_t> dst, uint16_t v) {
  dst[0] = static_cast<uint8_t>(v >> 8);
  dst[1] = static_cast<uint8_t>(v);
}

uint16_t Get16(std::span<const uint8_t> src) {
  return static_cast<uint16_t>((static_cast<uint16_t>(src[0]) << 8) | src[1]);
}

}  // namespace

Error FrameMetadata::WriteTo(buf::Buffer& b) const {
  const int32_t start = b.Len();
  // The first two of these six bytes are the length field, which stays unset until the target's
  // size is known.
  std::span<uint8_t> head = b.Extend(6);
  Put16(head.subspan(2), session_id);
  head[4] = status;
  head[5] = option;
  if (Is(SessionStatus::kNew)) {
    // A target of any other network is written without a network byte.
    if (target.network == net::Network::TCP) {
      (void)b.WriteByte(kTargetNetworkTCP);
    } else if (target.network == net::Network::UDP) {
      (void)b.WriteByte(kTargetNetworkUDP);
    }
    Error err = Codec().WriteAddressPort(b, target.address, target.port);
    if (err) {
      b.Resize(0, start);
      return err;
    }
  }
  // The length leaves out its own two bytes: a New TCP frame to an IPv4 address appends 14 bytes
  // and writes 12 (00 0C).
  Put16(b.BytesRange(start, start + 2), static_cast<uint16_t>(b.Len() - start - 2));
  return {};
}

Result<FrameMetadata> UnmarshalFromBuffer(buf::Buffer& b) {
  if (b.Len() < 4) return std::unexpected(newError("insufficient buffer: ", b.Len()));
  FrameMetadata meta;
  std::span<const uint8_t> bytes = b.Bytes();
  meta.session_id = Get16(bytes);
  meta.status = bytes[2];
  meta.option = bytes[3];
  if (!meta.Is(SessionStatus::kNew)) return meta;
  // Eight bytes cover ID, status, option, network, port and address type; a cut address is left to
  // the codec to refuse.
  if (b.Len() < 8) return std::unexpected(newError("insufficient buffer: ", b.Len()));
  const uint8_t network = bytes[4];
  // Skips ID, status, option and network so that the codec starts at the port.
  b.Advance(5);
  Result<protocol::AddressPort> ap = Codec().ReadAddressPort(b);
  if (!ap) return std::unexpected(newError("failed to parse address and port").Base(ap.error()));
  meta.target.address = std::move(ap->address);
  meta.target.port = ap->port;
  if (network == kTargetNetworkTCP) {
    meta.target.network = net::Network::TCP;
  } else if (network == kTargetNetworkUDP) {
    meta.target.network = net::Network::UDP;
  } else {
    return std::unexpected(newError("unknown network type: ", network));
  }
  return meta;
}

Awaitable<Result<FrameMetadata>> ReadMetadata(buf::BufferedReader& reader) {
  uint8_t len_field[2];
  buf::IoResult r = co_await buf::ReadFull(reader, len_field);
  if (r.err) co_return std::unexpected(r.err);
  const int32_t len = Get16(len_field);
  if (len > kMaxMetadataLen) co_return std::unexpected(newError("invalid metalen ", len).AtError());
  buf::Buffer b = buf::New();
  if (len > 0) {
    r = co_await b.ReadFullFrom(reader, len);
    // The connection ended inside the frame: that is no clean end.
    if (r.err) {
      co_return std::unexpected(buf::IsEndOfStream(r.err) ? buf::UnexpectedEndOfStream() : r.err);
    }
  }
  co_return UnmarshalFromBuffer(b);
}

}  // namespace norrix::mux
