#include "core/app/router/geoip.h"

#include <algorithm>
#include <cstring>

namespace norrix::app::router {
namespace {

uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

uint64_t Load64(const uint8_t* p) { return static_cast<uint64_t>(Load32(p)) << 32 | Load32(p + 4); }

// The address with every bit past the prefix cleared (prefix <= 32).
uint32_t Normalize4(uint32_t ip, uint8_t prefix) {
  if (prefix == 0) return 0;
  return ip & (~uint32_t{0} << (32 - prefix));
}

uint64_t Mask64(uint64_t v, unsigned bits) {
  if (bits == 0) return 0;
  return v & (~uint64_t{0} << (64 - bits));
}

// Prefix <= 128.
GeoIPMatcher::IPv6 Normalize6(GeoIPMatcher::IPv6 ip, uint8_t prefix) {
  if (prefix <= 64) return {Mask64(ip.a, prefix), 0};
  return {ip.a, Mask64(ip.b, prefix - 64)};
}

GeoIPMatcher::IPv6 Load6(const uint8_t* p) { return {Load64(p), Load64(p + 8)}; }

// Sorts (address, prefix) pairs by address then prefix and drops every range that lies inside the
// range kept before it. CIDR ranges are either nested or disjoint, so after the sort a range
// inside any kept range is inside the last one kept.
template <typename T, typename Normalize>
void SortAndMerge(std::vector<std::pair<T, uint8_t>>& v, std::vector<T>& ips,
                  std::vector<uint8_t>& prefixes, Normalize normalize) {
  std::sort(v.begin(), v.end());
  ips.reserve(v.size());
  prefixes.reserve(v.size());
  for (const auto& [ip, prefix] : v) {
    if (!ips.empty() && prefixes.back() <= prefix && normalize(ip, prefixes.back()) == ips.back()) {
      continue;
    }
    ips.push_back(ip);
    prefixes.push_back(prefix);
  }
}

}  // namespace

Error GeoIPMatcher::Init(const google::protobuf::RepeatedPtrField<CIDR>& cidrs) {
  std::vector<std::pair<uint32_t, uint8_t>> v4;
  std::vector<std::pair<IPv6, uint8_t>> v6;
  for (const CIDR& c : cidrs) {
    const size_t len = c.ip().size();
    if (len != 4 && len != 16) return newError("unexpect ip length: ", len);
  }
  for (const CIDR& cidr : cidrs) {
    const CIDR* c = &cidr;
    const auto* bytes = reinterpret_cast<const uint8_t*>(c->ip().data());
    const bool is4 = c->ip().size() == 4;
    // A longer prefix would wrap the mask and match every address of the family.
    if (c->prefix() > (is4 ? 32u : 128u)) {
      return newError("invalid prefix length: ", c->prefix(), " for a ", is4 ? 4 : 16,
                      "-byte address");
    }
    const auto prefix = static_cast<uint8_t>(c->prefix());
    if (is4) {
      v4.emplace_back(Normalize4(Load32(bytes), prefix), prefix);
    } else {
      v6.emplace_back(Normalize6(Load6(bytes), prefix), prefix);
    }
  }
  ip4_.clear();
  prefix4_.clear();
  ip6_.clear();
  prefix6_.clear();
  SortAndMerge(v4, ip4_, prefix4_, Normalize4);
  SortAndMerge(v6, ip6_, prefix6_, Normalize6);
  return {};
}

bool GeoIPMatcher::Match4(uint32_t v) const {
  // The last range that starts at or below v is the only one that can hold it.
  auto it = std::upper_bound(ip4_.begin(), ip4_.end(), v);
  if (it == ip4_.begin()) return false;
  const size_t i = static_cast<size_t>(it - ip4_.begin()) - 1;
  return Normalize4(v, prefix4_[i]) == ip4_[i];
}

bool GeoIPMatcher::Match6(IPv6 v) const {
  auto it = std::upper_bound(ip6_.begin(), ip6_.end(), v);
  if (it == ip6_.begin()) return false;
  const size_t i = static_cast<size_t>(it - ip6_.begin()) - 1;
  return Normalize6(v, prefix6_[i]) == ip6_[i];
}

bool GeoIPMatcher::Match(std::span<const uint8_t> ip) const {
  if (ip.size() == 4) return Match4(Load32(ip.data()));
  if (ip.size() == 16) return Match6(Load6(ip.data()));
  return false;
}

Result<std::shared_ptr<const GeoIPMatcher>> GeoIPMatcherContainer::Add(const GeoIP& geoip) {
  std::lock_guard lock(mu_);
  if (!geoip.country_code().empty()) {
    for (const auto& m : matchers_) {
      if (m->CountryCode() == geoip.country_code()) return m;
    }
  }
  auto m = std::make_shared<GeoIPMatcher>(geoip.country_code());
  if (Error err = m->Init(geoip.cidr())) return std::unexpected(err);
  if (!geoip.country_code().empty()) matchers_.push_back(m);
  return m;
}

GeoIPMatcherContainer& GlobalGeoIPContainer() {
  static auto* container = new GeoIPMatcherContainer();
  return *container;
}

}  // namespace norrix::app::router
