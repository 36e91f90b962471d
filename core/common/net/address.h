#pragma once
// Addresses: an IPv4 address, an IPv6 address or a domain name.
//
// Address is an immutable value. A default-constructed Address is "no address"; functions that
// may have no address to give (IPAddress of malformed bytes, AsAddress of an empty message) return
// it, and callers test it with operator bool before use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"
#include "core/common/net/address.pb.h"

namespace norrix::net {

inline constexpr errors::Component newError{"core/common/net"};

using IPOrDomain = ::norrix::core::common::net::IPOrDomain;

enum class AddressFamily : uint8_t {
  kIPv4 = 0,
  kIPv6 = 1,
  kDomain = 2,
};

constexpr bool IsIPv4(AddressFamily f) { return f == AddressFamily::kIPv4; }
constexpr bool IsIPv6(AddressFamily f) { return f == AddressFamily::kIPv6; }
constexpr bool IsIP(AddressFamily f) { return IsIPv4(f) || IsIPv6(f); }
constexpr bool IsDomain(AddressFamily f) { return f == AddressFamily::kDomain; }

class Address {
 public:
  Address() = default;  // no address

  explicit operator bool() const { return kind_ != Kind::kNone; }

  // The family; asking "no address" for one stops the process.
  AddressFamily Family() const;
  // The 4 or 16 bytes of an IP address; on a domain address this stops the process.
  std::span<const uint8_t> IP() const;
  // The text of a domain address; on an IP address this stops the process.
  const std::string& Domain() const;
  // Dotted decimal for IPv4, "[" standard IPv6 text "]" for IPv6, the text for a domain, and one
  // space for no address.
  std::string String() const;

  friend bool operator==(const Address& a, const Address& b) = default;

 private:
  enum class Kind : uint8_t { kNone, kIPv4, kIPv6, kDomain };
  friend Address IPAddress(std::span<const uint8_t> bytes);
  friend Address DomainAddress(std::string domain);
  friend struct std::hash<Address>;

  Kind kind_ = Kind::kNone;
  std::array<uint8_t, 16> ip_{};
  std::string domain_;
};

// Parses an IP literal (brackets around IPv6 allowed; surrounding white space trimmed when the
// text starts or ends with a character that is not a letter or digit); anything else becomes a
// domain address holding the text. Never fails.
Address ParseAddress(std::string_view text);

// 4 bytes give IPv4; 16 bytes give IPv6, except IPv4-mapped IPv6 addresses, which give the IPv4
// address. Any other length logs "invalid IP format" at Error and gives no address.
Address IPAddress(std::span<const uint8_t> bytes);

// A domain address holding the text unchanged.
Address DomainAddress(std::string domain);

// Shared values: 0.0.0.0, 127.0.0.1, ::1 and the domain "localhost".
const Address& AnyIP();
const Address& LocalHostIP();
const Address& LocalHostIPv6();
const Address& LocalHostDomain();

// The address of the message: `domain` as a domain (never parsed), `ip` through IPAddress. A
// message with neither member set gives no address; callers that need one must reject it.
Address AsAddress(const IPOrDomain& msg);

// A message with exactly one member set: the IP bytes of an IP address, or the domain text.
IPOrDomain NewIPOrDomain(const Address& addr);

}  // namespace norrix::net

template <>
struct std::hash<norrix::net::Address> {
  size_t operator()(const norrix::net::Address& a) const noexcept;
};
