#pragma once
// The router: the first rule (in configuration order) whose conditions all hold for a session
// names its outbound handler, directly or through a balancer. A domain strategy says whether the
// target domain is resolved so that IP conditions can apply to it.
//
// Everything is built once by Init into an immutable table that the event loops read without a
// lock.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/app/router/condition.h"
#include "core/app/router/config.pb.h"
#include "core/common/asio.h"
#include "core/features/dns/client.h"
#include "core/features/outbound/outbound.h"
#include "core/features/routing/router.h"

namespace norrix::app::router {

using Config = ::norrix::core::app::router::Config;
using RoutingRule = ::norrix::core::app::router::RoutingRule;
using BalancingRule = ::norrix::core::app::router::BalancingRule;

class BalancingStrategy {
 public:
  virtual ~BalancingStrategy() = default;
  // One of the tags (the list is never empty).
  virtual std::string PickOutbound(const std::vector<std::string>& tags) const = 0;
};

// Each call draws anew, uniformly.
class RandomStrategy final : public BalancingStrategy {
 public:
  std::string PickOutbound(const std::vector<std::string>& tags) const override;
};

// Picks among the outbound handlers present at the moment whose tags begin with a selector.
class Balancer {
 public:
  Balancer(std::vector<std::string> selectors, std::unique_ptr<BalancingStrategy> strategy,
           std::shared_ptr<features::outbound::Manager> ohm)
      : selectors_(std::move(selectors)), strategy_(std::move(strategy)), ohm_(std::move(ohm)) {}
  Result<std::string> PickOutbound() const;

 private:
  std::vector<std::string> selectors_;
  std::unique_ptr<BalancingStrategy> strategy_;
  std::shared_ptr<features::outbound::Manager> ohm_;
};

std::shared_ptr<const Balancer> BuildBalancer(const BalancingRule& rule,
                                              std::shared_ptr<features::outbound::Manager> ohm);

// The conditions of one rule, in their fixed order; fails with "this rule has no effective
// fields" (Warning) when the rule sets none, or with the error of a condition.
Result<std::unique_ptr<ConditionChan>> BuildCondition(const RoutingRule& rule);

struct Rule {
  std::string tag;
  std::shared_ptr<const Balancer> balancer;  // null for a rule naming a tag
  std::unique_ptr<ConditionChan> condition;
  // The balancer's pick, or the tag (possibly empty).
  Result<std::string> GetTag() const;
};

class Router final : public features::routing::Router {
 public:
  Error Init(const Config& config, std::shared_ptr<features::dns::Client> dns,
             std::shared_ptr<features::outbound::Manager> ohm);

  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::routing::RouterType(); }

  // The tag of the first rule that holds; the shared no-decision error when none does.
  Awaitable<Result<std::string>> PickRoute(session::Context ctx) override;

 private:
  struct Table {
    Config::DomainStrategy strategy = Config::AsIs;
    std::shared_ptr<features::dns::Client> dns;
    std::vector<Rule> rules;
  };
  // Set once by Init, before the server starts; read-only afterwards.
  std::shared_ptr<const Table> table_;
};

// Registers the creator for Config: a Router initialised once the DNS client and the outbound
// handler manager exist.
void Register();

}  // namespace norrix::app::router
