#pragma once
// The conditions of routing rules. A rule holds when all its conditions hold for the session.
//
// Conditions are built once, when the router is initialised, and are only read afterwards: many
// event loops evaluate them at once without a lock. Evaluation never waits: a condition that
// would need the target domain's addresses before they are known answers kNeedIPs, and the router
// resolves the domain (once per decision) and evaluates the rule again.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/app/dispatcher/sniffer.h"
#include "core/app/router/config.pb.h"
#include "core/app/router/geoip.h"
#include "core/common/errors/errors.h"
#include "core/common/net/address.h"
#include "core/common/net/network.h"
#include "core/common/net/port.h"
#include "core/common/session/session.h"
#include "core/common/strmatcher/strmatcher.h"

namespace norrix::app::router {

using Domain = ::norrix::core::app::router::Domain;

// The addresses of the session's target domain, as far as one decision has looked them up.
struct ResolvedIPs {
  bool resolved = false;
  std::vector<net::Address> ips;
};

// What the conditions look at: the session's records, held by the caller for the decision.
struct RoutingContext {
  const session::Outbound* outbound = nullptr;
  const session::Inbound* inbound = nullptr;
  const dispatcher::SniffResult* sniffing = nullptr;
  // Set when IP conditions may use the target domain's addresses (the domain strategies).
  const ResolvedIPs* resolver = nullptr;

  // The records the session context carries; `keep` holds them alive for the decision.
  struct Holder {
    std::shared_ptr<session::Outbound> outbound;
    std::shared_ptr<session::Inbound> inbound;
    std::shared_ptr<const dispatcher::SniffResult> sniffing;
  };
  static RoutingContext From(const session::Context& ctx, Holder& keep);
};

enum class Verdict : uint8_t {
  kNo,
  kYes,
  // The answer depends on the target domain's addresses, which are not looked up yet.
  kNeedIPs,
};

class Condition {
 public:
  virtual ~Condition() = default;
  virtual Verdict Apply(const RoutingContext& rc) const = 0;
};

// Conditions that must all hold, tried in order; the first that does not hold ends the try.
class ConditionChan final : public Condition {
 public:
  ConditionChan& Add(std::unique_ptr<Condition> cond);
  size_t Len() const { return conditions_.size(); }
  Verdict Apply(const RoutingContext& rc) const override;

 private:
  std::vector<std::unique_ptr<Condition>> conditions_;
};

// The target's domain against domain patterns. An IP target never matches.
class DomainMatcher final : public Condition {
 public:
  bool ApplyDomain(std::string_view domain) const { return matchers_.Match(domain) != 0; }
  Verdict Apply(const RoutingContext& rc) const override;

 private:
  friend Result<std::unique_ptr<DomainMatcher>> NewDomainMatcher(
      const google::protobuf::RepeatedPtrField<Domain>& domains);
  strmatcher::MatcherGroup matchers_;
};

// Fails with "unsupported domain type" or "failed to create domain matcher".
Result<std::unique_ptr<DomainMatcher>> NewDomainMatcher(
    const google::protobuf::RepeatedPtrField<Domain>& domains);

// The target's (or the source's) IP against IP range lists.
class MultiGeoIPMatcher final : public Condition {
 public:
  MultiGeoIPMatcher(std::vector<std::shared_ptr<const GeoIPMatcher>> matchers, bool on_source)
      : matchers_(std::move(matchers)), on_source_(on_source) {}
  Verdict Apply(const RoutingContext& rc) const override;

 private:
  bool MatchAny(std::span<const uint8_t> ip) const;
  std::vector<std::shared_ptr<const GeoIPMatcher>> matchers_;
  bool on_source_;
};

// Lists with a country code come from the process-wide container. Fails as GeoIPMatcher::Init.
Result<std::unique_ptr<MultiGeoIPMatcher>> NewMultiGeoIPMatcher(
    const google::protobuf::RepeatedPtrField<GeoIP>& geoips, bool on_source);

class PortMatcher final : public Condition {
 public:
  explicit PortMatcher(const net::PortRange& range) : range_(range) {}
  Verdict Apply(const RoutingContext& rc) const override;

 private:
  net::PortRange range_;
};

class NetworkMatcher final : public Condition {
 public:
  // Values outside 0 to 7 (only in hand-written configurations) are ignored.
  explicit NetworkMatcher(std::span<const net::Network> networks);
  Verdict Apply(const RoutingContext& rc) const override;

 private:
  bool list_[8] = {};
};

// Exact comparisons against a list of texts (empty texts dropped).
class UserMatcher final : public Condition {
 public:
  explicit UserMatcher(const google::protobuf::RepeatedPtrField<std::string>& emails);
  Verdict Apply(const RoutingContext& rc) const override;

 private:
  std::vector<std::string> user_;
};

class InboundTagMatcher final : public Condition {
 public:
  explicit InboundTagMatcher(const google::protobuf::RepeatedPtrField<std::string>& tags);
  Verdict Apply(const RoutingContext& rc) const override;

 private:
  std::vector<std::string> tags_;
};

// The sniffed protocol's name begins with one of the texts.
class ProtocolMatcher final : public Condition {
 public:
  explicit ProtocolMatcher(const google::protobuf::RepeatedPtrField<std::string>& protocols);
  Verdict Apply(const RoutingContext& rc) const override;

 private:
  std::vector<std::string> protocols_;
};

}  // namespace norrix::app::router
