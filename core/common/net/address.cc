/*
 * Turns text, raw bytes and protobuf messages into one tagged value and back. Text that inet_pton
 * accepts goes on to IPAddress as bytes, as does the ip member of a message, so IPv4-mapped IPv6
 * is folded to IPv4 in one place; other text becomes a domain. The accessors switch on the kind
 * and abort on a wrong one, so callers test the value or its family first. Equality and the hash
 * rely on unused IP bytes staying zero and on the domain text staying empty for IP addresses.
 */
#include "core/common/net/address.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace norrix::net {
namespace {

// Being noreturn lets the accessors below end in this call without returning a value.
[[noreturn]] void Fatal(const char* msg) {
  std::fprintf(stderr, "%s\n", msg);
  std::fflush(stderr);
  std::abort();
}

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The standard text form: lower-case hexadecimal groups without leading zeros, the longest run
// (the first of equal runs) of two or more zero groups written as "::".
std::string FormatIPv6(const std::array<uint8_t, 16>& ip) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly greater keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 has runs of two at
    // groups 2 and 5, and 2 stays.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is printed as 0: a start of -1 matches no index in the loop below.
  if (best_len < 2) best_start = -1;
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i takes the last step: a run of two at group 2 moves i to 3, then to 4.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

std::string HexBytes(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace

AddressFamily Address::Family() const {
  switch (kind_) {
    case Kind::kIPv4:
      return AddressFamily::kIPv4;
    case Kind::kIPv6:
      return AddressFamily::kIPv6;
    case Kind::kDomain:
      return AddressFamily::kDomain;
    case Kind::kNone:
      break;
  }
  Fatal("Calling Family() on an empty Address.");
}

// The span points into this object and must not outlive it; the bytes of a temporary have to be
// copied within the same expression.
std::span<const uint8_t> Address::IP() const {
  switch (kind_) {
    case Kind::kIPv4:
      return std::span<const uint8_t>(ip_.data(), 4);
    case Kind::kIPv6:
      return std::span<const uint8_t>(ip_.data(), 16);
    case Kind::kDomain:
      Fatal("Calling IP() on a DomainAddress.");
    case Kind::kNone:
      break;
  }
  Fatal("Calling IP() on an empty Address.");
}

const std::string& Address::Domain() const {
  switch (kind_) {
    case Kind::kDomain:
      return domain_;
    case Kind::kIPv4:
      Fatal("Calling Domain() on an IPv4Address.");
    case Kind::kIPv6:
      Fatal("Calling Domain() on an IPv6Address.");
    case Kind::kNone:
      break;
  }
  Fatal("Calling Domain() on an empty Address.");
}

std::string Address::String() const {
  switch (kind_) {
    case Kind::kIPv4: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip_[0], ip_[1], ip_[2], ip_[3]);
      return buf;
    }
    case Kind::kIPv6:
      return "[" + FormatIPv6(ip_) + "]";
    case Kind::kDomain:
      return domain_;
    case Kind::kNone:
      break;
  }
  return std::string(serial::kMissing);
}

Address IPAddress(std::span<const uint8_t> bytes) {
  Address a;
  if (bytes.size() == 4) {
    a.kind_ = Address::Kind::kIPv4;
    std::memcpy(a.ip_.data(), bytes.data(), 4);
    return a;
  }
  if (bytes.size() == 16) {
    if (std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
      a.kind_ = Address::Kind::kIPv4;
      std::memcpy(a.ip_.data(), bytes.data() + 12, 4);
      return a;
    }
    a.kind_ = Address::Kind::kIPv6;
    std::memcpy(a.ip_.data(), bytes.data(), 16);
    return a;
  }
  errors::WriteToLog(newError("invalid IP format: ", HexBytes(bytes)).AtError());
  return a;
}

Address DomainAddress(std::string domain) {
  Address a;
  a.kind_ = Address::Kind::kDomain;
  a.domain_ = std::move(domain);
  return a;
}

Address ParseAddress(std::string_view text) {
  // The size test comes first because front and back need a non-empty view. Brackets come off
  // before trimming, so " [::1] " ends as a domain that still has them.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (!text.empty() && (!IsAsciiAlnum(text.front()) || !IsAsciiAlnum(text.back()))) {
    text = TrimSpace(text);
  }
  // inet_pton needs a terminated string; an embedded NUL can never be an IP literal.
  if (!text.empty() && text.size() < INET6_ADDRSTRLEN && text.find('\0') == text.npos) {
    char buf[INET6_ADDRSTRLEN];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    uint8_t bytes[16];
    // inet_pton returns 1 only on success, so bytes is not read before it is filled. A scoped
    // literal such as fe80::1%eth0 fails both calls and becomes a domain.
    if (inet_pton(AF_INET, buf, bytes) == 1) return IPAddress(std::span<const uint8_t>(bytes, 4));
    if (inet_pton(AF_INET6, buf, bytes) == 1) return IPAddress(std::span<const uint8_t>(bytes, 16));
  }
  return DomainAddress(std::string(text));
}

// Built on first use and never deleted, so the reference stays valid while other static objects
// are destroyed at exit. The next three functions do the same.
const Address& AnyIP() {
  static const Address* a = new Address(ParseAddress("0.0.0.0"));
  return *a;
}

const Address& LocalHostIP() {
  static const Address* a = new Address(ParseAddress("127.0.0.1"));
  return *a;
}

const Address& LocalHostIPv6() {
  static const Address* a = new Address(ParseAddress("::1"));
  return *a;
}

const Address& LocalHostDomain() {
  static const Address* a = new Address(DomainAddress("localhost"));
  return *a;
}

Address AsAddress(const IPOrDomain& msg) {
  switch (msg.address_case()) {
    case IPOrDomain::kDomain:
      return DomainAddress(msg.domain());
    case IPOrDomain::kIp: {
      const std::string& ip = msg.ip();
      return IPAddress(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ip.data()), ip.size()));
    }
    case IPOrDomain::ADDRESS_NOT_SET:
      break;
  }
  return Address();
}

IPOrDomain NewIPOrDomain(const Address& addr) {
  IPOrDomain msg;
  // Family() aborts on no address, so this test must come first. AsAddress turns the empty message
  // back into no address.
  if (!addr) return msg;
  if (IsDomain(addr.Family())) {
    msg.set_domain(addr.Domain());
  } else {
    auto ip = addr.IP();
    msg.set_ip(std::string(reinterpret_cast<const char*>(ip.data()), ip.size()));
  }
  return msg;
}

}  // namespace norrix::net

size_t std::hash<norrix::net::Address>::operator()(const norrix::net::Address& a) const noexcept {
  size_t h = std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(a.ip_.data()), a.ip_.size()));
  h ^= std::hash<std::string>()(a.domain_) + 0x9e3779b9 + (h << 6) + (h >> 2);
  return h ^ static_cast<size_t>(a.kind_);
}
