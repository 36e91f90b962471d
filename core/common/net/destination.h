#pragma once
// Destinations: an address, a port and a network — the name of every endpoint a session talks to.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"
#include "core/common/net/address.h"
#include "core/common/net/destination.pb.h"
#include "core/common/net/network.h"
#include "core/common/net/port.h"

namespace norrix::net {

using Endpoint = ::norrix::core::common::net::Endpoint;

struct Destination {
  Address address;
  Port port;
  Network network = Network::Unknown;

  bool IsValid() const { return network != Network::Unknown; }
  // Address text, ":", port: 192.0.2.1:443, [fe80::1]:443, example.com:80.
  std::string NetAddr() const;
  // "tcp:", "udp:" or (any other network) "unknown:", then NetAddr().
  std::string String() const;

  friend bool operator==(const Destination& a, const Destination& b) = default;
};

inline Destination TCPDestination(Address address, Port port) {
  return Destination{std::move(address), port, Network::TCP};
}
inline Destination UDPDestination(Address address, Port port) {
  return Destination{std::move(address), port, Network::UDP};
}

// Socket addresses: TCP and UDP give their IP and port with that network; a Unix socket address
// gives TCP, 127.0.0.1 and port 9.
Destination DestinationFromAddr(const boost::asio::ip::tcp::endpoint& ep);
Destination DestinationFromAddr(const boost::asio::ip::udp::endpoint& ep);
Destination DestinationFromAddr(const boost::asio::local::stream_protocol::endpoint& ep);

// Parses an optional "tcp:" or "udp:" prefix, then host ":" port (an IPv6 host in brackets). An
// empty host keeps 0.0.0.0; an empty port keeps 0. Fails when the host and port cannot be split
// or the port is invalid.
Result<Destination> ParseDestination(std::string_view text);

// The endpoint as a destination: AsAddress of its address (no address when missing), its port cut
// to 16 bits, its network.
Destination AsDestination(const Endpoint& ep);

// Splits "host:port" or "[host]:port" into its two parts, as the platform's socket address
// parser does.
Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hostport);

}  // namespace norrix::net

template <>
struct std::hash<norrix::net::Destination> {
  size_t operator()(const norrix::net::Destination& d) const noexcept {
    size_t h = std::hash<norrix::net::Address>()(d.address);
    return h ^ (static_cast<size_t>(d.port.Value()) << 4) ^ static_cast<size_t>(d.network);
  }
};
