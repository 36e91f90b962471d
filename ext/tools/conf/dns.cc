/*
 * Compiles the DNS settings in two steps. Decode reads name servers, the client address and static
 * hosts from JSON; Build checks them and fills the protobuf message. Whether an address must be an
 * IP and whether a domain rule parses is tested only in Build, so a successful Decode does not
 * mean the settings are valid.
 */
#include "ext/tools/conf/dns.h"

#include <map>

#include "ext/tools/conf/router.h"

namespace norrix::tools::conf {
namespace {

namespace dns = ::norrix::core::app::dns;

// The object form of a name server, read into a separate structure so that NameServerConfig
// changes only after the whole object has decoded.
struct NameServerObject {
  std::optional<Address> address;
  uint16_t port = 0;
  std::vector<std::string> domains;
  bool Decode(const json::Value& v, json::Decoder& d) {
    return json::ExpectObject(v, d) && json::Field(v, "address", address, d) &&
           json::Field(v, "port", port, d) && json::Field(v, "domains", domains, d);
  }
};

// Maps the router's domain types to the DNS ones, because ParseDomainRule is shared with routing.
// A type without its own case becomes Keyword.
dns::DomainMatchingType MatchingType(router::Domain::Type type) {
  switch (type) {
    case router::Domain::Regex:
      return dns::Regex;
    case router::Domain::RootDomain:
      return dns::Subdomain;
    case router::Domain::Full:
      return dns::Full;
    default:
      return dns::Keyword;
  }
}

// Needs an address that is not a domain; both callers test IsDomain first.
std::string IPBytes(const net::Address& address) {
  auto ip = address.IP();
  return std::string(reinterpret_cast<const char*>(ip.data()), ip.size());
}

}  // namespace

bool NameServerConfig::Decode(const json::Value& v, json::Decoder& d) {
  if (v.kind == json::Kind::kString) {
    address.emplace();
    port = 53;
    return address->Decode(v, d);
  }
  // A decoder of its own keeps the inner error apart, so that it can be wrapped with the raw text
  // of the entry before it goes to d.
  json::Decoder inner;
  NameServerObject object;
  if (!object.Decode(v, inner)) {
    return d.Fail(
        v, newError("failed to parse name server: ", std::string(v.raw)).Base(inner.error()));
  }
  address = std::move(object.address);
  port = object.port;
  domains = std::move(object.domains);
  return true;
}

Result<dns::NameServer> NameServerConfig::Build() const {
  // The object form can decode without an "address" key, so its absence is caught here.
  if (!address) return std::unexpected(newError("NameServer address is not specified."));
  dns::NameServer out;
  for (const auto& rule : domains) {
    auto parsed = ParseDomainRule(rule);
    if (!parsed) {
      return std::unexpected(newError("invalid domain rule: ", rule).Base(parsed.error()));
    }
    // One rule may stand for several domains, and each becomes its own entry.
    for (const auto& domain : *parsed) {
      auto* p = out.add_prioritized_domain();
      p->set_type(MatchingType(domain.type()));
      p->set_domain(domain.value());
    }
  }
  auto* endpoint = out.mutable_address();
  endpoint->set_network(::norrix::core::common::net::UDP);
  *endpoint->mutable_address() = address->Build();
  endpoint->set_port(port);
  return out;
}

bool DnsConfig::Decode(const json::Value& v, json::Decoder& d) {
  if (!(json::ExpectObject(v, d) && json::Field(v, "servers", servers_, d) &&
        json::Field(v, "clientIp", client_ip_, d))) {
    return false;
  }
  const json::Value* hosts = v.Find("hosts");
  if (hosts == nullptr) return true;
  if (!hosts->IsObject()) return json::TypeError(*hosts, "object", d);
  // Index of the last member for each key. With keys a, b, a, last[a] is 2, so index 0 is skipped
  // below and the result is b, then the second a.
  std::map<std::string_view, size_t> last;
  for (size_t i = 0; i < hosts->members.size(); ++i) last[hosts->members[i].key] = i;
  hosts_.clear();
  for (size_t i = 0; i < hosts->members.size(); ++i) {
    const auto& member = hosts->members[i];
    // A null as the last of equal keys removes the host altogether, as the earlier ones are
    // skipped too. Skipped members are not decoded, so a bad address in them raises no error.
    if (last[member.key] != i || member.value.IsNull()) continue;
    Address address;
    if (!address.Decode(member.value, d)) return false;
    hosts_.emplace_back(member.key, std::move(address));
  }
  return true;
}

Result<MessagePtr> DnsConfig::Build() const {
  auto config = std::make_unique<dns::Config>();
  if (client_ip_) {
    if (net::IsDomain(client_ip_->address.Family())) {
      return std::unexpected(newError("not an IP address:", client_ip_->address.Domain()));
    }
    config->set_client_ip(IPBytes(client_ip_->address));
  }
  for (const auto& server : servers_) {
    auto built = server.Build();
    if (!built) return std::unexpected(newError("failed to build name server").Base(built.error()));
    *config->add_name_server() = std::move(*built);
  }
  for (const auto& [pattern, address] : hosts_) {
    if (net::IsDomain(address.address.Family())) {
      return std::unexpected(
          newError("domain is not expected in DNS hosts: ", address.address.Domain()));
    }
    auto* mapping = config->add_static_hosts();
    // "domain:example.com" is cut after its 7-character prefix and matches as Subdomain; a pattern
    // without the prefix is stored whole as Full.
    if (pattern.starts_with("domain:")) {
      mapping->set_type(dns::Subdomain);
      mapping->set_domain(pattern.substr(7));
    } else {
      mapping->set_type(dns::Full);
      mapping->set_domain(pattern);
    }
    mapping->add_ip(IPBytes(address.address));
  }
  return config;
}

}  // namespace norrix::tools::conf
