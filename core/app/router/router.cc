/*
 * Turns the routing configuration into a table of rules and picks an outbound tag for each session
 * from it. Init builds the balancers first, then each rule's conditions, and publishes the table
 * only when everything succeeded. PickRoute walks the rules in order, pausing for a DNS lookup
 * where the domain strategy allows one, and the chosen rule gives its own tag or asks its
 * balancer. Register ties the router's creation to the features it needs.
 */
#include "core/app/router/router.h"

#include <utility>

#include "core/common/dice/dice.h"
#include "core/common/registry.h"
#include "core/instance.h"

namespace norrix::app::router {

// The roll is used directly as an index, so the list must not be empty.
std::string RandomStrategy::PickOutbound(const std::vector<std::string>& tags) const {
  return tags[static_cast<size_t>(dice::Roll(static_cast<int>(tags.size())))];
}

// The handlers are selected again on every call, so no list is cached here. A null manager ends in
// the same error as one that cannot select, because a dynamic_cast of null gives null.
Result<std::string> Balancer::PickOutbound() const {
  auto* selector = dynamic_cast<features::outbound::HandlerSelector*>(ohm_.get());
  if (selector == nullptr) {
    return std::unexpected(newError("outbound.Manager is not a HandlerSelector"));
  }
  std::vector<std::string> tags = selector->Select(selectors_);
  // The strategy relies on this check, as it needs at least one tag to pick from.
  if (tags.empty()) return std::unexpected(newError("no available outbounds selected"));
  std::string tag = strategy_->PickOutbound(tags);
  if (tag.empty()) return std::unexpected(newError("balancing strategy returns empty tag"));
  return tag;
}

// The selectors are copied, so the balancer does not depend on the configuration message staying
// alive.
std::shared_ptr<const Balancer> BuildBalancer(const BalancingRule& rule,
                                              std::shared_ptr<features::outbound::Manager> ohm) {
  return std::make_shared<Balancer>(
      std::vector<std::string>(rule.outbound_selector().begin(), rule.outbound_selector().end()),
      std::make_unique<RandomStrategy>(), std::move(ohm));
}

// The order matters for lookups: domain, user, inbound tag, port and network come before the IP
// conditions, so a rule that fails on one of them does not ask for the target's addresses. The
// protocol is tried last.
Result<std::unique_ptr<ConditionChan>> BuildCondition(const RoutingRule& rule) {
  auto chan = std::make_unique<ConditionChan>();
  if (!rule.domain().empty()) {
    auto m = NewDomainMatcher(rule.domain());
    if (!m) return std::unexpected(newError("failed to build domain condition").Base(m.error()));
    chan->Add(std::move(*m));
  }
  if (!rule.user_email().empty()) chan->Add(std::make_unique<UserMatcher>(rule.user_email()));
  if (!rule.inbound_tag().empty()) {
    chan->Add(std::make_unique<InboundTagMatcher>(rule.inbound_tag()));
  }
  if (rule.has_port_range()) chan->Add(std::make_unique<PortMatcher>(rule.port_range()));
  // The two network fields are not merged: network_list is read only when networks is empty. A
  // network_list that is present but empty still adds a matcher, so the rule counts as having a
  // condition.
  if (!rule.networks().empty()) {
    std::vector<net::Network> list;
    for (int n : rule.networks()) list.push_back(static_cast<net::Network>(n));
    chan->Add(std::make_unique<NetworkMatcher>(list));
  } else if (rule.has_network_list()) {
    std::vector<net::Network> list;
    for (int n : rule.network_list().network()) list.push_back(static_cast<net::Network>(n));
    chan->Add(std::make_unique<NetworkMatcher>(list));
  }
  // A rule's own CIDR list is one anonymous list.
  auto add_ips = [&chan](const google::protobuf::RepeatedPtrField<GeoIP>& geoips,
                         const google::protobuf::RepeatedPtrField<CIDR>& cidrs,
                         bool on_source) -> Error {
    google::protobuf::RepeatedPtrField<GeoIP> anonymous;
    const google::protobuf::RepeatedPtrField<GeoIP>* lists = &geoips;
    // The plain CIDRs are used only when there are no GeoIP lists; with neither, no condition is
    // added. The wrapped list is local, so the matcher has to be built before this lambda returns.
    if (geoips.empty()) {
      if (cidrs.empty()) return {};
      *anonymous.Add()->mutable_cidr() = cidrs;
      lists = &anonymous;
    }
    auto m = NewMultiGeoIPMatcher(*lists, on_source);
    if (!m) return m.error();
    chan->Add(std::move(*m));
    return {};
  };
  if (Error err = add_ips(rule.geoip(), rule.cidr(), false)) return std::unexpected(err);
  if (Error err = add_ips(rule.source_geoip(), rule.source_cidr(), true)) {
    return std::unexpected(err);
  }
  if (!rule.protocol().empty()) chan->Add(std::make_unique<ProtocolMatcher>(rule.protocol()));
  // Tags are not conditions, so a rule that sets only a tag or a balancing tag is refused here.
  if (chan->Len() == 0) {
    return std::unexpected(newError("this rule has no effective fields").AtWarning());
  }
  return chan;
}

// The balancer wins when a rule has both a balancer and a tag.
Result<std::string> Rule::GetTag() const {
  if (balancer) return balancer->PickOutbound();
  return tag;
}

Error Router::Init(const Config& config, std::shared_ptr<features::dns::Client> dns,
                   std::shared_ptr<features::outbound::Manager> ohm) {
  auto table = std::make_shared<Table>();
  table->strategy = config.domain_strategy();
  table->dns = std::move(dns);
  // This map is needed only while rules are built. Rules share ownership of their balancer, and
  // one that no rule names is freed when Init returns.
  std::unordered_map<std::string, std::shared_ptr<const Balancer>> balancers;
  for (const BalancingRule& b : config.balancing_rule()) {
    balancers[b.tag()] = BuildBalancer(b, ohm);  // a later rule with the same tag replaces it
  }
  for (const RoutingRule& r : config.rule()) {
    auto cond = BuildCondition(r);
    if (!cond) return cond.error();
    Rule rule;
    rule.condition = std::move(*cond);
    if (r.has_tag()) rule.tag = r.tag();
    // A balancing tag that is present but empty counts as absent, so the rule falls back to its
    // plain tag.
    if (r.has_balancing_tag() && !r.balancing_tag().empty()) {
      auto it = balancers.find(r.balancing_tag());
      if (it == balancers.end()) return newError("balancer ", r.balancing_tag(), " not found");
      rule.balancer = it->second;
    }
    table->rules.push_back(std::move(rule));
  }
  // Assigned last, so a failure above leaves the router's previous table, or none, in place.
  table_ = std::move(table);
  return {};
}

namespace {

// Looks the target domain up at most once per decision; a failure counts as no address.
Awaitable<void> Resolve(features::dns::Client& dns, const std::string& domain, ResolvedIPs& out) {
  if (out.resolved) co_return;
  // Set before the lookup, so a failed one also counts as done. Otherwise the conditions would go
  // on asking for addresses.
  out.resolved = true;
  errors::WriteToLog(newError("looking for IP for domain: ", domain));
  Result<std::vector<net::Address>> ips = co_await dns.LookupIP(domain);
  if (!ips) {
    errors::WriteToLog(newError("failed to get IP address").Base(ips.error()));
    co_return;
  }
  out.ips = std::move(*ips);
}

}  // namespace

Awaitable<Result<std::string>> Router::PickRoute(session::Context ctx) {
  // This copy keeps the table alive across the co_awaits below, and with it the rule that chosen
  // points to.
  std::shared_ptr<const Table> table = table_;
  if (!table) co_return std::unexpected(common::NoDecisionError());
  RoutingContext::Holder keep;
  RoutingContext rc = RoutingContext::From(ctx, keep);
  const std::string* domain = nullptr;
  // The domain pointer refers into the outbound record, which the holder above keeps alive until
  // the decision ends.
  if (rc.outbound != nullptr && rc.outbound->target.IsValid() &&
      net::IsDomain(rc.outbound->target.address.Family())) {
    domain = &rc.outbound->target.address.Domain();
  }
  ResolvedIPs resolved;
  const bool can_resolve = domain != nullptr && table->dns != nullptr;
  // With IpOnDemand the IP conditions may ask for addresses from the first rule on. With the other
  // strategies the resolver stays null in the first pass.
  if (table->strategy == Config::IpOnDemand && can_resolve) rc.resolver = &resolved;

  const Rule* chosen = nullptr;
  for (const Rule& rule : table->rules) {
    Verdict v = rule.condition->Apply(rc);
    // Asking for addresses requires a resolver, which is set only when can_resolve is true, so
    // both dereferences below have a target. The rule is then evaluated again with the lookup
    // marked as done.
    if (v == Verdict::kNeedIPs) {
      co_await Resolve(*table->dns, *domain, resolved);
      v = rule.condition->Apply(rc);
    }
    if (v == Verdict::kYes) {
      chosen = &rule;
      break;
    }
  }
  if (chosen == nullptr && table->strategy == Config::IpIfNonMatch && can_resolve) {
    co_await Resolve(*table->dns, *domain, resolved);
    if (!resolved.ips.empty()) {
      rc.resolver = &resolved;
      for (const Rule& rule : table->rules) {
        // The lookup is already done here, so no rule needs to wait and a plain test for kYes is
        // enough.
        if (rule.condition->Apply(rc) == Verdict::kYes) {
          chosen = &rule;
          break;
        }
      }
    }
  }
  if (chosen == nullptr) co_return std::unexpected(common::NoDecisionError());
  co_return chosen->GetTag();
}

void Register() {
  common::Must(common::RegisterConfig<Config>([](const session::Context& ctx, const Config& config)
                                                  -> Result<std::shared_ptr<common::Object>> {
    auto r = std::make_shared<Router>();
    // The callback owns a copy of the configuration and a share of the router, so it does not
    // depend on the creator's arguments still existing when it runs.
    Error err = core::RequireFeatures(
        ctx,
        [r, config](std::shared_ptr<features::dns::Client> dns,
                    std::shared_ptr<features::outbound::Manager> ohm) -> Error {
          return r->Init(config, std::move(dns), std::move(ohm));
        });
    if (err) return std::unexpected(err);
    return r;
  }));
}

}  // namespace norrix::app::router
