#pragma once
// The address-and-port codec that proxy protocols share.
//
// Several protocols put a destination into their headers as a type byte, an address and a port.
// They agree on the shapes (4 IPv4 bytes, 16 IPv6 bytes, or a length byte and a name) but not on
// the type-byte values or on whether the port comes first. Each protocol builds one
// AddressSerializer at start-up from a list of options and reads and writes destinations through
// it:
//
//   port last:  type (1 byte), address, port (2 bytes, big-endian)
//   port first: port (2 bytes, big-endian), type (1 byte), address
//
// An AddressSerializer is immutable once built and may be used by any number of tasks at once.

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string_view>

#include "core/common/asio.h"
#include "core/common/buf/buffer.h"
#include "core/common/buf/io.h"
#include "core/common/errors/errors.h"
#include "core/common/net/address.h"
#include "core/common/net/port.h"

namespace norrix::protocol {

// Applied to every type byte read, before the lookup (one protocol keeps only the low four bits).
using AddressTypeParser = std::function<uint8_t(uint8_t)>;

// The settings that the options adjust.
struct AddressOptions {
  // Indexed by type byte: the family's number (net::AddressFamily), or kNoFamily.
  std::array<uint8_t, 16> addr_type_map;
  // Indexed by family number: the type byte written for it, or kNoFamily.
  std::array<uint8_t, 16> addr_byte_map;
  bool port_first = false;
  AddressTypeParser type_parser;

  static constexpr uint8_t kNoFamily = 255;
};

using AddressOption = std::function<void(AddressOptions&)>;

// The port goes before the type byte. Without it the port follows the address.
AddressOption PortThenAddress();
// Type byte `b` means family `f` when reading, and family `f` is written as `b`. A later option
// for the same family decides the byte written; a later one for the same byte the family read.
// A byte above 15 is a programming error and stops the process ("address family byte too big").
AddressOption AddressFamilyByte(uint8_t b, net::AddressFamily f);
AddressOption WithAddressTypeParser(AddressTypeParser parser);

// A destination read from the wire.
struct AddressPort {
  net::Address address;
  net::Port port;
};

class AddressSerializer {
 public:
  explicit AddressSerializer(AddressOptions options);

  bool PortFirst() const { return port_first_; }

  // Reads one destination from a stream, asking the reader for exactly the bytes of each piece, so
  // nothing behind the destination is consumed. Every byte read is appended to `raw` when it is
  // given (a caller may need the header bytes, for instance to authenticate them); `raw` must have
  // room for them, or the read fails with the buffer's "out of bound: " error. A stream that ends
  // gives the reader's error unchanged: EndOfStream() before the first byte of a piece,
  // UnexpectedEndOfStream() inside one.
  Awaitable<Result<AddressPort>> ReadAddressPort(buf::Buffer* raw, buf::ByteReader& reader) const;

  // The same over a datagram already in memory: consumes the destination from the front of
  // `packet`, which then holds what follows it. Short input gives EndOfStream() or
  // UnexpectedEndOfStream() as a stream would, and leaves `packet` partly consumed.
  Result<AddressPort> ReadAddressPort(buf::Buffer& packet) const;

  // Appends the destination to `dst`. Fails, writing nothing, with "unknown address family"
  // followed by the family's number when no type byte is mapped for it, with "Super long domain is
  // not supported: " and the name for a name over 255 bytes, and when `dst` has no room for the
  // whole destination.
  Error WriteAddressPort(buf::Buffer& dst, const net::Address& address, net::Port port) const;

 private:
  // The family of a type byte, after the type parser; "unknown address type: " otherwise.
  Result<net::AddressFamily> FamilyOf(uint8_t type) const;

  std::array<uint8_t, 16> addr_type_map_;
  std::array<uint8_t, 16> addr_byte_map_;
  bool port_first_;
  AddressTypeParser type_parser_;
};

// Starts with nothing mapped, applies the options in order and builds the codec.
AddressSerializer NewAddressParser(std::initializer_list<AddressOption> options);

// The address a domain field names: an IP literal (text that begins with "[" or a decimal digit
// and parses as an IP) gives that IP address; otherwise a name made only of ASCII letters, digits,
// "-", "." and "_" gives a domain address holding the text as it is. Anything else, the empty
// text included, fails with "invalid domain name: " and the text (bytes outside printable ASCII
// shown as \xHH, so a peer's bytes never reach a log line raw).
Result<net::Address> AddressFromDomainField(std::string_view text);

}  // namespace norrix::protocol
