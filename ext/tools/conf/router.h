#pragma once
// The "routing" object: rules, balancers, and the domain and IP lists that rules name, including
// GeoSite/GeoIP entries read from data files in the asset directory while compiling (the server
// never opens them).

#include <optional>
#include <string>
#include <vector>

#include "core/app/router/config.pb.h"
#include "ext/tools/conf/loader.h"

namespace norrix::tools::conf {

namespace router = ::norrix::core::app::router;

struct BalancingRule {
  std::string tag;
  StringList selector;
  bool Decode(const json::Value& v, json::Decoder& d);
  Result<router::BalancingRule> Build() const;
};

// The older "settings" object of the routing object.
struct RouterRulesConfig {
  std::vector<const json::Value*> rules;
  std::string domain_strategy;
  bool Decode(const json::Value& v, json::Decoder& d);
};

class RouterConfig : public Buildable {
 public:
  bool Decode(const json::Value& v, json::Decoder& d) override;
  Result<MessagePtr> Build() const override;
  router::Config::DomainStrategy GetDomainStrategy() const;

 private:
  // Rules stay raw until built, so a bad value inside one is reported as that rule's failure.
  std::vector<const json::Value*> rules_;
  std::optional<std::string> domain_strategy_;
  std::optional<RouterRulesConfig> settings_;
  std::vector<BalancingRule> balancers_;
};

// One rule object of "rules" ("field", "chinaip" or "chinasites").
Result<router::RoutingRule> ParseRule(const json::Value* rule);

// One domain form: "geosite:", "ext:FILE:CODE", "regexp:", "domain:", "full:" or a plain text.
// Shared with the DNS settings.
Result<std::vector<router::Domain>> ParseDomainRule(std::string_view text);

// IP forms: each "geoip:" and "ext:" entry gives one list, in order; the plain addresses and
// networks give one more list, without a code, at the end. Every list is sorted.
Result<std::vector<router::GeoIP>> ToCidrList(const std::vector<std::string>& items);

// An address with an optional "/prefix" (default: the whole address).
Result<router::CIDR> ParseIP(std::string_view text);

// The entry `code` (exact) of the data file `file` in the asset directory.
Result<std::vector<router::Domain>> LoadSite(const std::string& file, const std::string& code);
Result<std::vector<router::CIDR>> LoadIP(const std::string& file, const std::string& code);

}  // namespace norrix::tools::conf
