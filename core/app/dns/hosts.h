#pragma once
// Static host mappings of the DNS app: domain patterns with fixed addresses, answered before any
// name server is asked.

#include <memory>
#include <vector>

#include "core/app/dns/config.pb.h"
#include "core/app/dns/nameserver.h"
#include "core/common/errors/errors.h"
#include "core/common/strmatcher/strmatcher.h"

namespace norrix::app::dns {

using Config = ::norrix::core::app::dns::Config;
using DomainMatchingType = ::norrix::core::app::dns::DomainMatchingType;

// The string matcher of a configured pattern; fails with "unknown mapping type" (Warning) for a
// type outside the enum, or with "failed to create str matcher" wrapping the regular
// expression's compile error.
Result<std::unique_ptr<strmatcher::Matcher>> ToStrMatcher(DomainMatchingType type,
                                                          const std::string& domain);

class StaticHosts {
 public:
  // Fails with "failed to create domain matcher" wrapping the cause.
  static Result<std::unique_ptr<StaticHosts>> New(const Config& config);

  // The addresses of the first mapping that matches the domain (as given: no final dot added),
  // of the wanted families; empty when none matches.
  std::vector<IP> LookupIP(std::string_view domain, IPOption option) const;

 private:
  strmatcher::MatcherGroup matchers_;
  std::vector<std::vector<IP>> ips_;  // by matcher id; id 0 is never used
};

}  // namespace norrix::app::dns
