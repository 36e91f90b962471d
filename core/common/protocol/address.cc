/*
 * Turns destinations on the wire into address-and-port values and back, using two lookup tables
 * filled from a list of options. Reading pulls pieces of exact size from a source, one kind over a
 * stream and one over a packet in memory; the type byte picks the family, and the family decides
 * how many bytes to pull next. Domain text passes through a check that may yield an IP address
 * instead. Writing compares the bytes stored with the bytes needed and rolls the buffer back on a
 * shortfall.
 */
#include "core/common/protocol/address.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/common/buf/readers.h"
#include "core/common/protocol/headers.h"

namespace norrix::protocol {
namespace {

// Marks a free slot in both tables. It cannot clash with a mapped type byte, since those stay
// below 16.
constexpr uint8_t kNoFamily = AddressOptions::kNoFamily;
constexpr size_t kMaxDomainLen = 255;

bool IsDomainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The text with every byte outside printable ASCII written as \xHH.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Made unsigned first: where char is signed, 0xC3 would reach the format as a negative int and
    // print as FFFFFFC3.
    auto b = static_cast<unsigned char>(c);
    // The backslash is escaped as well, so input that spells out \x0A cannot pass for an escaped
    // newline.
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out.push_back(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Needs at least two bytes, high byte first: 01 BB gives 0x01BB, which is 443.
net::Port PortOf(std::span<const uint8_t> b) {
  return net::Port(static_cast<uint16_t>((b[0] << 8) | b[1]));
}

// A pull source over a byte stream: each Take reads exactly n bytes and hands them out.
class StreamSource {
 public:
  // raw_ may point at this object's own buffer, so the object must stay where it was built. The
  // shortcut for held bytes is limited to that buffer because TakeHeld does not check for room; a
  // caller's buffer may be nearly full and needs the error from ReadFullFrom. The longest
  // destination is 2 + 1 + 1 + 255 = 259 bytes.
  StreamSource(buf::Buffer* raw, buf::ByteReader& reader) : raw_(raw), reader_(reader) {
    if (raw_ == nullptr) {
      own_ = buf::New();
      raw_ = &own_;
      // A request usually arrives whole: what a buffered reader already holds is taken at once,
      // without a read (and its chain of waits). The own buffer has room for any address and port.
      buffered_ = dynamic_cast<buf::BufferedReader*>(&reader);
    }
  }
  Awaitable<Result<std::span<const uint8_t>>> Take(int32_t n) {
    // Decided anew for each piece. With three bytes held, a leading port and the type byte are
    // copied at once, and the address then goes through the awaited read.
    if (buffered_ != nullptr && buffered_->BufferedBytes() >= n) co_return TakeHeld(n);
    buf::IoResult r = co_await raw_->ReadFullFrom(reader_, n);
    if (r.err) co_return std::unexpected(r.err);
    co_return std::span<const uint8_t>(raw_->BytesFrom(-n));
  }

 private:
  // The first n held bytes, moved from the buffered reader to the raw buffer.
  std::span<const uint8_t> TakeHeld(int32_t n) {
    std::span<uint8_t> dst = raw_->Extend(n);
    buffered_->Held().Copy(dst);
    // Copy does not consume, so without this step the next Take would hand out the same bytes
    // again.
    buffered_->Skip(n);
    return dst;
  }

  buf::Buffer* raw_;
  buf::ByteReader& reader_;
  buf::Buffer own_;
  buf::BufferedReader* buffered_ = nullptr;  // the reader, when it holds data of its own
};

// A pull source over a buffer in memory, consuming from its front.
class PacketSource {
 public:
  explicit PacketSource(buf::Buffer& packet) : packet_(packet) {}
  Result<std::span<const uint8_t>> Take(int32_t n) {
    if (packet_.Len() < n) {
      // Must be noted before the next line empties the packet, since it decides between a clean
      // end and a piece cut short.
      bool none = packet_.IsEmpty();
      packet_.Advance(packet_.Len());
      return std::unexpected(none ? buf::EndOfStream() : buf::UnexpectedEndOfStream());
    }
    std::span<const uint8_t> out = packet_.BytesTo(n);
    packet_.Advance(n);
    return out;
  }

 private:
  buf::Buffer& packet_;
};

}  // namespace

AddressOption PortThenAddress() {
  return [](AddressOptions& o) { o.port_first = true; };
}

AddressOption AddressFamilyByte(uint8_t b, net::AddressFamily f) {
  // Checked when the option is made, because b later indexes a table of 16 slots.
  if (b >= 16) {
    std::fprintf(stderr, "address family byte too big\n");
    std::fflush(stderr);
    std::abort();
  }
  return [b, f](AddressOptions& o) {
    // The two directions are overwritten independently. Mapping 1 and then 5 to IPv4 leaves both
    // bytes readable, while 5 is the one written.
    o.addr_type_map[b] = static_cast<uint8_t>(f);
    o.addr_byte_map[static_cast<size_t>(f)] = b;
  };
}

AddressOption WithAddressTypeParser(AddressTypeParser parser) {
  return [parser = std::move(parser)](AddressOptions& o) { o.type_parser = parser; };
}

AddressSerializer NewAddressParser(std::initializer_list<AddressOption> options) {
  AddressOptions o;
  // The arrays have no initial value, so every slot is marked free before the options fill theirs.
  o.addr_type_map.fill(kNoFamily);
  o.addr_byte_map.fill(kNoFamily);
  for (const AddressOption& opt : options) opt(o);
  return AddressSerializer(std::move(o));
}

AddressSerializer::AddressSerializer(AddressOptions options)
    : addr_type_map_(options.addr_type_map),
      addr_byte_map_(options.addr_byte_map),
      port_first_(options.port_first),
      type_parser_(std::move(options.type_parser)) {}

Result<net::AddressFamily> AddressSerializer::FamilyOf(uint8_t type) const {
  // Runs before the range check: with a parser that keeps the low four bits, 0x31 becomes 1 and is
  // found, while unparsed it would lie beyond the table. The error below therefore shows the
  // parsed byte.
  if (type_parser_) type = type_parser_(type);
  if (type >= addr_type_map_.size() || addr_type_map_[type] == kNoFamily) {
    return std::unexpected(newError("unknown address type: ", type));
  }
  return static_cast<net::AddressFamily>(addr_type_map_[type]);
}

Result<net::Address> AddressFromDomainField(std::string_view text) {
  // Only the characters of IP literals: the general parser trims spaces, which a name from the
  // wire must not have.
  const bool ip_chars = std::all_of(text.begin(), text.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '[' ||
           c == ']';
  });
  // all_of is true for an empty text, so emptiness is tested before text[0] is read. "fe80::1"
  // starts with a letter, so it is not tried as an IP, and its colons then fail the domain check.
  // Text that does not parse as an IP falls through to that check too.
  if (ip_chars && !text.empty() && (text[0] == '[' || (text[0] >= '0' && text[0] <= '9'))) {
    net::Address a = net::ParseAddress(text);
    if (a && net::IsIP(a.Family())) return a;
  }
  bool valid = !text.empty();
  for (char c : text) valid = valid && IsDomainChar(c);
  if (!valid) return std::unexpected(newError("invalid domain name: ", Printable(text)));
  return net::DomainAddress(std::string(text));
}

// Both readers walk the same steps; the only difference is whether a piece is awaited.
Awaitable<Result<AddressPort>> AddressSerializer::ReadAddressPort(buf::Buffer* raw,
                                                                  buf::ByteReader& reader) const {
  // The source keeps the raw pointer and the reader reference across every wait, so both must
  // outlive the coroutine.
  StreamSource src(raw, reader);
  AddressPort out;
  if (port_first_) {
    auto p = co_await src.Take(2);
    if (!p) co_return std::unexpected(p.error());
    out.port = PortOf(*p);
  }
  auto type = co_await src.Take(1);
  if (!type) co_return std::unexpected(type.error());
  auto family = FamilyOf((*type)[0]);
  if (!family) co_return std::unexpected(family.error());
  switch (*family) {
    case net::AddressFamily::kIPv4:
    case net::AddressFamily::kIPv6: {
      auto ip = co_await src.Take(*family == net::AddressFamily::kIPv4 ? 4 : 16);
      if (!ip) co_return std::unexpected(ip.error());
      // The span's length, 4 or 16, carries the family here. Sixteen bytes holding an IPv4-mapped
      // address come back as IPv4.
      out.address = net::IPAddress(*ip);
      break;
    }
    case net::AddressFamily::kDomain: {
      auto len = co_await src.Take(1);
      if (!len) co_return std::unexpected(len.error());
      int32_t n = (*len)[0];
      // Refused before another Take, so nothing after the length byte is consumed.
      if (n == 0) co_return std::unexpected(newError("invalid domain name: "));
      auto name = co_await src.Take(n);
      if (!name) co_return std::unexpected(name.error());
      auto addr = AddressFromDomainField(AsText(*name));
      if (!addr) co_return std::unexpected(addr.error());
      out.address = std::move(*addr);
      break;
    }
  }
  if (!port_first_) {
    auto p = co_await src.Take(2);
    if (!p) co_return std::unexpected(p.error());
    out.port = PortOf(*p);
  }
  co_return out;
}

Result<AddressPort> AddressSerializer::ReadAddressPort(buf::Buffer& packet) const {
  PacketSource src(packet);
  AddressPort out;
  if (port_first_) {
    auto p = src.Take(2);
    if (!p) return std::unexpected(p.error());
    out.port = PortOf(*p);
  }
  auto type = src.Take(1);
  if (!type) return std::unexpected(type.error());
  auto family = FamilyOf((*type)[0]);
  if (!family) return std::unexpected(family.error());
  switch (*family) {
    case net::AddressFamily::kIPv4:
    case net::AddressFamily::kIPv6: {
      // A short packet is drained by the failing Take. If 04 means IPv6 and the port comes last,
      // 04 00 00 loses its type byte first, then the two bytes left where 16 were wanted.
      auto ip = src.Take(*family == net::AddressFamily::kIPv4 ? 4 : 16);
      if (!ip) return std::unexpected(ip.error());
      out.address = net::IPAddress(*ip);
      break;
    }
    case net::AddressFamily::kDomain: {
      auto len = src.Take(1);
      if (!len) return std::unexpected(len.error());
      int32_t n = (*len)[0];
      if (n == 0) return std::unexpected(newError("invalid domain name: "));
      auto name = src.Take(n);
      if (!name) return std::unexpected(name.error());
      auto addr = AddressFromDomainField(AsText(*name));
      if (!addr) return std::unexpected(addr.error());
      out.address = std::move(*addr);
      break;
    }
  }
  if (!port_first_) {
    auto p = src.Take(2);
    if (!p) return std::unexpected(p.error());
    out.port = PortOf(*p);
  }
  return out;
}

Error AddressSerializer::WriteAddressPort(buf::Buffer& dst, const net::Address& address,
                                          net::Port port) const {
  // An unset address has no family to look up; callers that may hold one get an error, not a stop.
  if (!address) return newError("unknown address family: no address");
  net::AddressFamily family = address.Family();
  uint8_t type = addr_byte_map_[static_cast<size_t>(family)];
  if (type == kNoFamily) return newError("unknown address family", static_cast<uint8_t>(family));

  std::span<const uint8_t> body;
  if (net::IsDomain(family)) {
    const std::string& name = address.Domain();
    // The length travels in one byte, so 256 would be sent as 0.
    if (name.size() > kMaxDomainLen) {
      return newError("Super long domain is not supported: ", Printable(name));
    }
    body = {reinterpret_cast<const uint8_t*>(name.data()), name.size()};
  } else {
    body = address.IP();
  }
  // Port, type byte, a length byte for domains only, then the body: "a.b" needs 2 + 1 + 1 + 3 = 7
  // bytes.
  const int32_t need = static_cast<int32_t>(2 + 1 + (net::IsDomain(family) ? 1 : 0) + body.size());
  const uint8_t port_bytes[2] = {static_cast<uint8_t>(port.Value() >> 8),
                                 static_cast<uint8_t>(port.Value())};
  const uint8_t head[2] = {type, static_cast<uint8_t>(body.size())};
  const int32_t before = dst.Len();
  int32_t n = 0;
  // With a null buffer n stays 0, which is below need, so the call ends in the error for missing
  // room.
  if (!dst.IsNull()) {
    if (port_first_) n += dst.Write(port_bytes);
    n += dst.Write(std::span(head, net::IsDomain(family) ? 2 : 1));
    n += dst.Write(body);
    if (!port_first_) n += dst.Write(port_bytes);
  }
  if (n != need) {
    // A buffer writer drops what does not fit; a destination cut short must never go out.
    if (!dst.IsNull()) dst.Resize(0, before);
    return newError("not enough room for the address: ", need, " bytes");
  }
  return {};
}

}  // namespace norrix::protocol
