/*
 * Compiles the configured host mappings into one matcher group and a parallel list of addresses,
 * then answers lookups from them. New adds a matcher and its address list in step, so that the id
 * Match returns is the index into ips_; simple mappings go in before the typed ones. LookupIP only
 * reads, and filters the stored bytes by family at each call.
 */
#include "core/app/dns/hosts.h"

#include <utility>

#include "core/app/dns/dnsmsg.h"
#include "core/features/feature.h"

namespace norrix::app::dns {

Result<std::unique_ptr<strmatcher::Matcher>> ToStrMatcher(DomainMatchingType type,
                                                          const std::string& domain) {
  strmatcher::Type kind;
  switch (type) {
    case ::norrix::core::app::dns::Full:
      kind = strmatcher::Type::kFull;
      break;
    case ::norrix::core::app::dns::Subdomain:
      kind = strmatcher::Type::kDomain;
      break;
    case ::norrix::core::app::dns::Keyword:
      kind = strmatcher::Type::kSubstr;
      break;
    case ::norrix::core::app::dns::Regex:
      kind = strmatcher::Type::kRegex;
      break;
    default:
      return std::unexpected(newError("unknown mapping type", static_cast<int>(type)).AtWarning());
  }
  auto m = strmatcher::New(kind, domain);
  if (!m) return std::unexpected(newError("failed to create str matcher").Base(m.error()));
  return m;
}

Result<std::unique_ptr<StaticHosts>> StaticHosts::New(const Config& config) {
  auto hosts = std::make_unique<StaticHosts>();
  // Takes up id 0, which LookupIP treats as no match, so the first mapping lands at index 1.
  hosts->ips_.resize(1);
  if (!config.hosts().empty()) {
    features::PrintDeprecatedFeatureWarning("simple host mapping");
    for (const auto& [domain, address] : config.hosts()) {
      const net::Address a = net::AsAddress(address);
      if (a && net::IsDomain(a.Family())) {
        errors::WriteToLog(
            newError("ignoring domain address in static hosts: ", a.Domain()).AtWarning());
        // Skipped before a matcher is added: a matcher without its list would shift the index of
        // the mappings after it.
        continue;
      }
      auto m = strmatcher::New(strmatcher::Type::kFull, domain);
      if (!m) return std::unexpected(newError("failed to create domain matcher").Base(m.error()));
      hosts->matchers_.Add(std::move(*m));
      std::vector<IP> ips;
      if (a) ips.emplace_back(a.IP().begin(), a.IP().end());  // a missing address maps to none
      hosts->ips_.push_back(std::move(ips));
    }
  }
  for (const Config::HostMapping& mapping : config.static_hosts()) {
    auto m = ToStrMatcher(mapping.type(), mapping.domain());
    if (!m) return std::unexpected(newError("failed to create domain matcher").Base(m.error()));
    hosts->matchers_.Add(std::move(*m));
    std::vector<IP> ips;
    // Lengths are not checked here; FilterIP drops bytes that form no address when they are looked
    // up.
    for (const std::string& ip : mapping.ip()) ips.emplace_back(ip.begin(), ip.end());
    hosts->ips_.push_back(std::move(ips));
  }
  return hosts;
}

std::vector<IP> StaticHosts::LookupIP(std::string_view domain, IPOption option) const {
  const uint32_t id = matchers_.Match(domain);
  if (id == 0 || id >= ips_.size()) return {};
  // A mapping with no addresses gives an empty list, the same result as no match.
  return FilterIP(ips_[id], option);
}

}  // namespace norrix::app::dns
