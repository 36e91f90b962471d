/*
 * Converts between destinations and their other forms: text, Asio socket endpoints and the
 * protobuf Endpoint. ParseDestination strips a network prefix, has SplitHostPort cut the rest at
 * its last colon, and passes the parts to ParseAddress and PortFromString. String and NetAddr go
 * the other way. Failures come back as error values.
 */
#include "core/common/net/destination.h"

#include <utility>

namespace norrix::net {
namespace {

Address FromAsioIP(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return IPAddress(b);
  }
  auto b = ip.to_v6().to_bytes();
  return IPAddress(b);
}

Error AddrError(std::string_view hostport, std::string_view why) {
  return errors::Error::Foreign(serial::Concat("address ", hostport, ": ", why));
}

}  // namespace

std::string Destination::NetAddr() const { return address.String() + ":" + port.String(); }

std::string Destination::String() const {
  std::string_view prefix = "unknown:";
  if (network == Network::TCP) {
    prefix = "tcp:";
  } else if (network == Network::UDP) {
    prefix = "udp:";
  }
  return std::string(prefix) + NetAddr();
}

Destination DestinationFromAddr(const boost::asio::ip::tcp::endpoint& ep) {
  return Destination{FromAsioIP(ep.address()), Port(ep.port()), Network::TCP};
}

Destination DestinationFromAddr(const boost::asio::ip::udp::endpoint& ep) {
  return Destination{FromAsioIP(ep.address()), Port(ep.port()), Network::UDP};
}

Destination DestinationFromAddr(const boost::asio::local::stream_protocol::endpoint&) {
  return Destination{LocalHostIP(), Port(9), Network::TCP};
}

// Both returned views point into hostport, so its text must outlive them. Either part may be
// empty.
Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hostport) {
  const size_t colon = hostport.rfind(':');
  if (colon == hostport.npos)
    return std::unexpected(AddrError(hostport, "missing port in address"));
  std::string_view host;
  size_t open_from = 0, close_from = 0;  // where a stray '[' or ']' would be an error
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t end = hostport.find(']');
    if (end == hostport.npos) return std::unexpected(AddrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) {
      return std::unexpected(AddrError(hostport, "missing port in address"));
    }
    // The bracket must be followed by the last colon. "[::1]:5:3" has a colon there but a later
    // one too; "[::1]x:53" has no colon there.
    if (end + 1 != colon) {
      return std::unexpected(AddrError(hostport, hostport[end + 1] == ':'
                                                     ? "too many colons in address"
                                                     : "missing port in address"));
    }
    host = hostport.substr(1, end - 1);
    // Skips the opening '[' and everything up to its ']', so the searches below report only extra
    // brackets.
    open_from = 1;
    close_from = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != host.npos) {
      return std::unexpected(AddrError(hostport, "too many colons in address"));
    }
  }
  if (hostport.find('[', open_from) != hostport.npos) {
    return std::unexpected(AddrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.find(']', close_from) != hostport.npos) {
    return std::unexpected(AddrError(hostport, "unexpected ']' in address"));
  }
  return std::pair{host, hostport.substr(colon + 1)};
}

Result<Destination> ParseDestination(std::string_view text) {
  Destination d{AnyIP(), Port(0), Network::Unknown};
  if (text.starts_with("tcp:")) {
    d.network = Network::TCP;
    text.remove_prefix(4);
  } else if (text.starts_with("udp:")) {
    d.network = Network::UDP;
    text.remove_prefix(4);
  }
  // The prefix is already gone, so errors for "tcp:1:2:3" quote "1:2:3".
  auto split = SplitHostPort(text);
  if (!split) return std::unexpected(split.error());
  auto [host, port] = *split;
  if (!host.empty()) d.address = ParseAddress(host);
  if (!port.empty()) {
    auto p = PortFromString(port);
    if (!p) return std::unexpected(p.error());
    d.port = *p;
  }
  return d;
}

Destination AsDestination(const Endpoint& ep) {
  Address addr = ep.has_address() ? AsAddress(ep.address()) : Address();
  return Destination{std::move(addr), Port(static_cast<uint16_t>(ep.port())), ep.network()};
}

}  // namespace norrix::net
