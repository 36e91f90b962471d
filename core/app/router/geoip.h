#pragma once
// IP range lists: sorted flat tables searched in logarithmic time, and their sharing by country
// code across the process.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/app/router/config.pb.h"
#include "core/common/errors/errors.h"

namespace norrix::app::router {

inline constexpr errors::Component newError{"core/app/router"};

using CIDR = ::norrix::core::app::router::CIDR;
using GeoIP = ::norrix::core::app::router::GeoIP;

class GeoIPMatcher {
 public:
  explicit GeoIPMatcher(std::string country_code = {}) : country_code_(std::move(country_code)) {}

  // Builds the tables. Fails with "unexpect ip length: " and the length for an address that is
  // neither 4 nor 16 bytes, and with "invalid prefix length: " for a prefix longer than its
  // address. Ranges inside a wider range of the list are dropped, so overlapping lists match
  // every address of every range.
  Error Init(const google::protobuf::RepeatedPtrField<CIDR>& cidrs);

  // An IP as 4 or 16 bytes; no mapping between the families.
  bool Match(std::span<const uint8_t> ip) const;

  const std::string& CountryCode() const { return country_code_; }
  // The number of ranges kept after Init.
  size_t Size() const { return ip4_.size() + ip6_.size(); }

  struct IPv6 {
    uint64_t a = 0;  // bytes 0-7, big-endian
    uint64_t b = 0;  // bytes 8-15
    friend bool operator==(const IPv6&, const IPv6&) = default;
    friend auto operator<=>(const IPv6&, const IPv6&) = default;
  };

 private:
  bool Match4(uint32_t v) const;
  bool Match6(IPv6 v) const;

  std::string country_code_;
  std::vector<uint32_t> ip4_;
  std::vector<uint8_t> prefix4_;
  std::vector<IPv6> ip6_;
  std::vector<uint8_t> prefix6_;
};

// The process-wide lists by country code: a code is built once, by the first router that names
// it, and kept for the life of the process.
class GeoIPMatcherContainer {
 public:
  // The shared list of the message's code (its own CIDRs are then not looked at), or a new list.
  // Lists without a code are never shared.
  Result<std::shared_ptr<const GeoIPMatcher>> Add(const GeoIP& geoip);

 private:
  std::mutex mu_;  // only taken while routers are built
  std::vector<std::shared_ptr<const GeoIPMatcher>> matchers_;
};

GeoIPMatcherContainer& GlobalGeoIPContainer();

}  // namespace norrix::app::router
