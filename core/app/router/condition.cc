/*
 * Decides whether a connection meets the conditions of a routing rule. RoutingContext::From
 * gathers the session's outbound, inbound and sniffing records, and each matcher turns them into a
 * Verdict: yes, no, or kNeedIPs when the answer depends on domain addresses not looked up yet.
 * ConditionChan joins its conditions with a logical and. After kNeedIPs the caller has to fill in
 * the resolver and apply the rule again.
 */
#include "core/app/router/condition.h"

#include <algorithm>
#include <utility>

#include "core/common/protocol/user.h"

namespace norrix::app::router {
namespace {

// The outbound record's target, when it has a valid one.
const net::Destination* Target(const RoutingContext& rc) {
  // An invalid target counts as none. The returned pointer refers into the outbound record and is
  // good only as long as that record lives.
  if (rc.outbound == nullptr || !rc.outbound->target.IsValid()) return nullptr;
  return &rc.outbound->target;
}

// Dropping empty entries matters to the matchers built on this list: an empty entry would equal an
// empty user email, and as a prefix it would match every protocol name.
std::vector<std::string> NonEmpty(const google::protobuf::RepeatedPtrField<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& s : list) {
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

Verdict FromBool(bool b) { return b ? Verdict::kYes : Verdict::kNo; }

}  // namespace

// The result holds plain pointers while `keep` owns the records, so `keep` must outlive it. The
// resolver starts as null, which means no address lookup unless the caller sets one.
RoutingContext RoutingContext::From(const session::Context& ctx, Holder& keep) {
  keep.outbound = session::OutboundFromContext(ctx);
  keep.inbound = session::InboundFromContext(ctx);
  keep.sniffing = dispatcher::SniffingResultFromContext(ctx);
  return RoutingContext{keep.outbound.get(), keep.inbound.get(), keep.sniffing.get(), nullptr};
}

ConditionChan& ConditionChan::Add(std::unique_ptr<Condition> cond) {
  conditions_.push_back(std::move(cond));
  return *this;
}

Verdict ConditionChan::Apply(const RoutingContext& rc) const {
  // Conditions run in the order they were added, so cheap ones placed first spare the later ones.
  // An empty chain gives kYes.
  for (const auto& c : conditions_) {
    // kNeedIPs stops here too: the rule is tried again, from its first condition, once the
    // addresses are known.
    if (Verdict v = c->Apply(rc); v != Verdict::kYes) return v;
  }
  return Verdict::kYes;
}

Result<std::unique_ptr<DomainMatcher>> NewDomainMatcher(
    const google::protobuf::RepeatedPtrField<Domain>& domains) {
  auto m = std::make_unique<DomainMatcher>();
  for (const Domain& d : domains) {
    strmatcher::Type kind;
    switch (d.type()) {
      case Domain::Plain:
        kind = strmatcher::Type::kSubstr;
        break;
      case Domain::Regex:
        kind = strmatcher::Type::kRegex;
        break;
      case Domain::RootDomain:
        kind = strmatcher::Type::kDomain;
        break;
      case Domain::Full:
        kind = strmatcher::Type::kFull;
        break;
      default:
        // Unknown enum values can arrive in a message; returning here ensures that `kind` is set
        // before it is used.
        return std::unexpected(newError("unsupported domain type", static_cast<int>(d.type())));
    }
    // One bad value, such as a regular expression that does not compile, fails the whole list.
    auto matcher = strmatcher::New(kind, d.value());
    if (!matcher) {
      return std::unexpected(newError("failed to create domain matcher").Base(matcher.error()));
    }
    m->matchers_.Add(std::move(*matcher));
  }
  return m;
}

Verdict DomainMatcher::Apply(const RoutingContext& rc) const {
  const net::Destination* target = Target(rc);
  if (target == nullptr || !net::IsDomain(target->address.Family())) return Verdict::kNo;
  return FromBool(ApplyDomain(target->address.Domain()));
}

Result<std::unique_ptr<MultiGeoIPMatcher>> NewMultiGeoIPMatcher(
    const google::protobuf::RepeatedPtrField<GeoIP>& geoips, bool on_source) {
  std::vector<std::shared_ptr<const GeoIPMatcher>> matchers;
  for (const GeoIP& g : geoips) {
    // The container is shared across the process, so its matchers are held by shared pointer and
    // not owned by this rule alone.
    auto m = GlobalGeoIPContainer().Add(g);
    if (!m) return std::unexpected(m.error());
    matchers.push_back(std::move(*m));
  }
  return std::make_unique<MultiGeoIPMatcher>(std::move(matchers), on_source);
}

bool MultiGeoIPMatcher::MatchAny(std::span<const uint8_t> ip) const {
  for (const auto& m : matchers_) {
    if (m->Match(ip)) return true;
  }
  return false;
}

Verdict MultiGeoIPMatcher::Apply(const RoutingContext& rc) const {
  const net::Destination* dest = nullptr;
  if (on_source_) {
    if (rc.inbound != nullptr && rc.inbound->source.IsValid()) dest = &rc.inbound->source;
  } else {
    dest = Target(rc);
  }
  if (dest != nullptr && net::IsIP(dest->address.Family())) {
    return FromBool(MatchAny(dest->address.IP()));
  }
  // No address of its own: the target domain's addresses, when the decision may look them up.
  if (rc.resolver == nullptr) return Verdict::kNo;
  // After the lookup `resolved` is true even if it found no address. The loop then has nothing to
  // match and the verdict is kNo, so the rule does not ask again.
  if (!rc.resolver->resolved) return Verdict::kNeedIPs;
  for (const net::Address& a : rc.resolver->ips) {
    // Null entries are skipped before their family is read.
    if (a && net::IsIP(a.Family()) && MatchAny(a.IP())) return Verdict::kYes;
  }
  return Verdict::kNo;
}

Verdict PortMatcher::Apply(const RoutingContext& rc) const {
  const net::Destination* target = Target(rc);
  return FromBool(target != nullptr && net::Contains(range_, target->port));
}

NetworkMatcher::NetworkMatcher(std::span<const net::Network> networks) {
  for (net::Network n : networks) {
    const auto i = static_cast<uint32_t>(n);
    // Values beyond the table are ignored, which keeps the write within the array. Apply uses the
    // same bound and answers kNo for them.
    if (i < std::size(list_)) list_[i] = true;
  }
}

Verdict NetworkMatcher::Apply(const RoutingContext& rc) const {
  const net::Destination* target = Target(rc);
  if (target == nullptr) return Verdict::kNo;
  const auto i = static_cast<uint32_t>(target->network);
  return FromBool(i < std::size(list_) && list_[i]);
}

UserMatcher::UserMatcher(const google::protobuf::RepeatedPtrField<std::string>& emails)
    : user_(NonEmpty(emails)) {}

Verdict UserMatcher::Apply(const RoutingContext& rc) const {
  if (rc.inbound == nullptr || rc.inbound->user == nullptr) return Verdict::kNo;
  return FromBool(Contains(user_, rc.inbound->user->email));
}

InboundTagMatcher::InboundTagMatcher(const google::protobuf::RepeatedPtrField<std::string>& tags)
    : tags_(NonEmpty(tags)) {}

Verdict InboundTagMatcher::Apply(const RoutingContext& rc) const {
  if (rc.inbound == nullptr || rc.inbound->tag.empty()) return Verdict::kNo;
  return FromBool(Contains(tags_, rc.inbound->tag));
}

ProtocolMatcher::ProtocolMatcher(const google::protobuf::RepeatedPtrField<std::string>& protocols)
    : protocols_(NonEmpty(protocols)) {}

Verdict ProtocolMatcher::Apply(const RoutingContext& rc) const {
  if (rc.sniffing == nullptr) return Verdict::kNo;
  const std::string& name = rc.sniffing->Protocol();
  for (const std::string& p : protocols_) {
    // Entries match as prefixes of the sniffed name: "http" accepts "http1", while "http1" does
    // not accept "http".
    if (name.starts_with(p)) return Verdict::kYes;
  }
  return Verdict::kNo;
}

}  // namespace norrix::app::router
