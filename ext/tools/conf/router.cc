/*
 * Turns the routing section of a configuration into a router message. RouterConfig::Build merges
 * the raw rules from both places they may stand in, passes each to ParseRule, then adds the
 * balancers; the first error ends the build. ParseRule reads the common keys to learn the type and
 * hands over to one parser per type. Domain and IP entries are either literal or references to a
 * country entry in a data file, which LoadSite and LoadIP fetch through the shared LoadEntry
 * template. Errors are wrapped at each level, so the final one shows the path down to the cause.
 */
#include "ext/tools/conf/router.h"

#include <algorithm>

#include "ext/sysio/file.h"

namespace norrix::tools::conf {
namespace {

// The keys every rule object has.
struct RouterRule {
  std::string type;
  std::string outbound_tag;
  std::string balancer_tag;
  // The && chain stops at the first key that fails, leaving that error in the decoder and the
  // later fields untouched.
  bool Decode(const json::Value& v, json::Decoder& d) {
    return json::ExpectObject(v, d) && json::Field(v, "type", type, d) &&
           json::Field(v, "outboundTag", outbound_tag, d) &&
           json::Field(v, "balancerTag", balancer_tag, d);
  }
};

// Each matcher is optional, so an absent key adds no condition to the rule. Decode hides the base
// version and is not virtual: DecodeRule must be called with the concrete type, or only the common
// keys are read.
struct RawFieldRule : RouterRule {
  std::optional<StringList> domain;
  std::optional<StringList> ip;
  std::optional<PortRange> port;
  std::optional<NetworkList> network;
  std::optional<StringList> source;
  std::optional<StringList> user;
  std::optional<StringList> inbound_tag;
  std::optional<StringList> protocol;
  bool Decode(const json::Value& v, json::Decoder& d) {
    return RouterRule::Decode(v, d) && json::Field(v, "domain", domain, d) &&
           json::Field(v, "ip", ip, d) && json::Field(v, "port", port, d) &&
           json::Field(v, "network", network, d) && json::Field(v, "source", source, d) &&
           json::Field(v, "user", user, d) && json::Field(v, "inboundTag", inbound_tag, d) &&
           json::Field(v, "protocol", protocol, d);
  }
};

// Decodes a rule object (kept raw) into `out`; a missing object reads as null, which no rule is.
template <typename T>
Error DecodeRule(const json::Value* rule, T& out) {
  json::Decoder d;
  if (rule == nullptr) {
    json::Value null;
    json::TypeError(null, "object", d);
    return d.error();
  }
  if (!out.Decode(*rule, d)) return d.error();
  return {};
}

Result<std::string> ReadDataFile(const std::string& file) {
  auto data = sysio::ReadAsset(file);
  if (!data) return std::unexpected(newError("failed to open file: ", file).Base(data.error()));
  return data;
}

// Fields a data file's message does not know: a file of the other kind (GeoIP for GeoSite or the
// reverse) decodes without error but leaves all its content here, and empty entries would match
// every name.
bool HasUnknownFields(const google::protobuf::Message& m) {
  // Walks the message tree depth first and stops at the first message with unknown fields.
  // ListFields reports only fields that are set, so absent submessages cost nothing and are not
  // visited.
  const auto* reflection = m.GetReflection();
  if (!reflection->GetUnknownFields(m).empty()) return true;
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  reflection->ListFields(m, &fields);
  for (const auto* f : fields) {
    // Scalar fields cannot hold unknown fields; only messages need the recursion.
    if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (!f->is_repeated()) {
      if (HasUnknownFields(reflection->GetMessage(m, f))) return true;
      continue;
    }
    for (int i = 0; i < reflection->FieldSize(m, f); ++i) {
      if (HasUnknownFields(reflection->GetRepeatedMessage(m, f, i))) return true;
    }
  }
  return false;
}

// The items of the entry `code` (exact) of a data file of the given kind; `items` picks them out
// of the entry.
template <typename List, typename Item, typename Items>
Result<std::vector<Item>> LoadEntry(const std::string& file, const std::string& code,
                                    std::string_view kind, Items items) {
  auto data = ReadDataFile(file);
  if (!data) return std::unexpected(data.error());
  List list;
  // The order matters: the tree is walked only after parsing has succeeded.
  if (!list.ParseFromString(*data) || HasUnknownFields(list)) {
    return std::unexpected(newError("invalid ", kind, " data file: ", file));
  }
  for (auto& entry : *list.mutable_entry()) {
    // The first entry with the code wins and later duplicates are ignored. The callers here pass
    // upper-case codes, so an entry stored in lower case is not found.
    if (entry.country_code() != code) continue;
    auto* found = items(entry);
    // Moving the items out is fine because the parsed list is local and dies on return. An entry
    // that exists but has no items gives an empty vector, not an error.
    return std::vector<Item>(std::make_move_iterator(found->begin()),
                             std::make_move_iterator(found->end()));
  }
  return std::unexpected(newError("country not found: ", code));
}

// Shorter addresses first (every IPv4 range before every IPv6 one), then the address bytes, then
// the shorter prefix.
void SortCidrs(google::protobuf::RepeatedPtrField<router::CIDR>& list) {
  std::sort(list.begin(), list.end(), [](const router::CIDR& a, const router::CIDR& b) {
    if (a.ip().size() != b.ip().size()) return a.ip().size() < b.ip().size();
    if (a.ip() != b.ip()) return a.ip() < b.ip();
    return a.prefix() < b.prefix();
  });
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Changes ASCII letters only, whatever the locale: 'c' is 99 and becomes 67, 'C'. Digits, dots
    // and bytes of multi-byte characters stay as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// "FILE:CODE" (the text after "ext:") as its two parts; anything else is not a reference.
std::optional<std::pair<std::string, std::string>> SplitExternal(std::string_view rest) {
  // "my.dat:cn" gives "my.dat" and "cn". "my.dat" has no colon and "a:b:c" has two, so both are
  // refused; a file path containing a colon therefore cannot be used.
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
}

// Decodes the raw object a second time, now with the matcher keys, since ParseRule has read only
// the common ones.
Result<router::RoutingRule> ParseFieldRule(const json::Value* raw) {
  RawFieldRule rule;
  if (Error e = DecodeRule(raw, rule)) return std::unexpected(e);
  router::RoutingRule out;
  // The outbound tag takes precedence: when both tags are given, the balancer tag is dropped
  // without an error.
  if (!rule.outbound_tag.empty()) {
    out.set_tag(rule.outbound_tag);
  } else if (!rule.balancer_tag.empty()) {
    out.set_balancing_tag(rule.balancer_tag);
  } else {
    return std::unexpected(
        newError("neither outboundTag nor balancerTag is specified in routing rule"));
  }
  if (rule.domain) {
    // One entry may expand to many domains, as a geosite reference does; they are all appended to
    // the same list in entry order.
    for (const auto& entry : rule.domain->items) {
      auto domains = ParseDomainRule(entry);
      if (!domains) {
        return std::unexpected(
            newError("failed to parse domain rule: ", entry).Base(domains.error()));
      }
      for (auto& domain : *domains) *out.add_domain() = std::move(domain);
    }
  }
  if (rule.ip) {
    auto lists = ToCidrList(rule.ip->items);
    if (!lists) return std::unexpected(lists.error());
    for (auto& list : *lists) *out.add_geoip() = std::move(list);
  }
  if (rule.port) *out.mutable_port_range() = rule.port->Build();
  if (rule.network) {
    for (auto n : BuildNetworks(rule.network)) out.add_networks(n);
  }
  if (rule.source) {
    auto lists = ToCidrList(rule.source->items);
    if (!lists) return std::unexpected(lists.error());
    for (auto& list : *lists) *out.add_source_geoip() = std::move(list);
  }
  if (rule.user) {
    for (const auto& s : rule.user->items) out.add_user_email(s);
  }
  if (rule.inbound_tag) {
    for (const auto& s : rule.inbound_tag->items) out.add_inbound_tag(s);
  }
  if (rule.protocol) {
    for (const auto& s : rule.protocol->items) out.add_protocol(s);
  }
  return out;
}

// Needs only the common keys already decoded by ParseRule. The ranges go into the rule's flat cidr
// list in file order, whereas a field rule fills sorted geoip lists.
Result<router::RoutingRule> ParseChinaIPRule(const RouterRule& rule) {
  auto cidrs = LoadIP("geoip.dat", "CN");
  if (!cidrs) return std::unexpected(newError("failed to load geoip:cn").Base(cidrs.error()));
  router::RoutingRule out;
  out.set_tag(rule.outbound_tag);
  for (auto& c : *cidrs) *out.add_cidr() = std::move(c);
  return out;
}

// Same outcome as a field rule with the domain "geosite:cn", except that no other matcher is read.
Result<router::RoutingRule> ParseChinaSitesRule(const RouterRule& rule) {
  auto domains = LoadSite("geosite.dat", "CN");
  if (!domains) {
    return std::unexpected(newError("failed to load geosite:cn.").Base(domains.error()));
  }
  router::RoutingRule out;
  out.set_tag(rule.outbound_tag);
  for (auto& d : *domains) *out.add_domain() = std::move(d);
  return out;
}

}  // namespace

bool BalancingRule::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "tag", tag, d) &&
         json::Field(v, "selector", selector, d);
}

// A balancer needs both a name for rules to refer to and at least one selector; the tag is checked
// first, so its error shows when both are missing.
Result<router::BalancingRule> BalancingRule::Build() const {
  if (tag.empty()) return std::unexpected(newError("empty balancer tag"));
  if (selector.items.empty()) return std::unexpected(newError("empty selector list"));
  router::BalancingRule out;
  out.set_tag(tag);
  for (const auto& s : selector.items) out.add_outbound_selector(s);
  return out;
}

bool RouterRulesConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "rules", rules, d) &&
         json::Field(v, "domainStrategy", domain_strategy, d);
}

bool RouterConfig::Decode(const json::Value& v, json::Decoder& d) {
  return json::ExpectObject(v, d) && json::Field(v, "rules", rules_, d) &&
         json::Field(v, "domainStrategy", domain_strategy_, d) &&
         json::Field(v, "settings", settings_, d) && json::Field(v, "balancers", balancers_, d);
}

// The top-level strategy hides the one in "settings" whenever it is present, even if it is empty
// or unknown. Case does not matter: "IPIfNonMatch" gives IpIfNonMatch. An unrecognised name is no
// error and falls back to AsIs.
router::Config::DomainStrategy RouterConfig::GetDomainStrategy() const {
  std::string name;
  if (domain_strategy_) {
    name = *domain_strategy_;
  } else if (settings_) {
    name = settings_->domain_strategy;
  }
  name = ToLower(name);
  if (name == "alwaysip") return router::Config::UseIp;
  if (name == "ipondemand") return router::Config::IpOnDemand;
  if (name == "ipifnonmatch") return router::Config::IpIfNonMatch;
  return router::Config::AsIs;
}

Result<MessagePtr> RouterConfig::Build() const {
  auto config = std::make_unique<router::Config>();
  config->set_domain_strategy(GetDomainStrategy());
  // Build is const, so the merge works on a copy; only pointers are copied, not the JSON.
  std::vector<const json::Value*> rules = rules_;
  // Top-level rules stay ahead of those from "settings": with two and three of them, the message
  // gets five, the top-level two first. Keep this order, since it is the order of the rules in the
  // result.
  if (settings_) rules.insert(rules.end(), settings_->rules.begin(), settings_->rules.end());
  for (const json::Value* raw : rules) {
    auto rule = ParseRule(raw);
    if (!rule) return std::unexpected(rule.error());
    *config->add_rule() = std::move(*rule);
  }
  for (const auto& balancer : balancers_) {
    auto rule = balancer.Build();
    if (!rule) return std::unexpected(rule.error());
    *config->add_balancing_rule() = std::move(*rule);
  }
  return config;
}

// Works in two passes because the type decides which other keys count. Type names are matched
// exactly, in lower case, and each branch adds its own context to the error.
Result<router::RoutingRule> ParseRule(const json::Value* raw) {
  RouterRule rule;
  if (Error e = DecodeRule(raw, rule)) {
    return std::unexpected(newError("invalid router rule").Base(e));
  }
  if (rule.type == "field") {
    auto out = ParseFieldRule(raw);
    if (!out) return std::unexpected(newError("invalid field rule").Base(out.error()));
    return out;
  }
  if (rule.type == "chinaip") {
    auto out = ParseChinaIPRule(rule);
    if (!out) return std::unexpected(newError("invalid chinaip rule").Base(out.error()));
    return out;
  }
  if (rule.type == "chinasites") {
    auto out = ParseChinaSitesRule(rule);
    if (!out) return std::unexpected(newError("invalid chinasites rule").Base(out.error()));
    return out;
  }
  // A rule whose type is empty ends here too.
  return std::unexpected(newError("unknown router rule type: ", rule.type));
}

Result<std::vector<router::Domain>> ParseDomainRule(std::string_view text) {
  // The prefix is 8 characters long, so "geosite:cn" leaves "cn", looked up as "CN". Prefixes are
  // case-sensitive: "GEOSITE:cn" is not a reference and becomes a plain domain.
  if (text.starts_with("geosite:")) {
    std::string code = ToUpper(text.substr(8));
    auto domains = LoadSite("geosite.dat", code);
    if (!domains) {
      return std::unexpected(newError("failed to load geosite: ", code).Base(domains.error()));
    }
    return domains;
  }
  if (text.starts_with("ext:")) {
    auto ref = SplitExternal(text.substr(4));
    if (!ref) return std::unexpected(newError("invalid external resource: ", text));
    // Only the code is upper-cased; the file name keeps its case, which matters on case-sensitive
    // file systems.
    std::string code = ToUpper(ref->second);
    auto domains = LoadSite(ref->first, code);
    if (!domains) {
      return std::unexpected(newError("failed to load external sites: ", code, " from ", ref->first)
                                 .Base(domains.error()));
    }
    return domains;
  }
  static constexpr std::pair<std::string_view, router::Domain::Type> kPrefixes[] = {
      {"regexp:", router::Domain::Regex},
      {"domain:", router::Domain::RootDomain},
      {"full:", router::Domain::Full},
  };
  // Starts as a Plain domain holding the whole text, which stands if no prefix matches.
  // "full:example.com" becomes Full with "example.com", while "example.com" stays Plain and
  // unchanged.
  router::Domain domain;
  domain.set_type(router::Domain::Plain);
  domain.set_value(std::string(text));
  for (const auto& [prefix, type] : kPrefixes) {
    if (text.starts_with(prefix)) {
      domain.set_type(type);
      domain.set_value(std::string(text.substr(prefix.size())));
      break;
    }
  }
  return std::vector<router::Domain>{std::move(domain)};
}

// Each reference yields its own list, in input order, and all literal ranges share one list at the
// end, wherever they stood among the items. Any bad item fails the whole call.
Result<std::vector<router::GeoIP>> ToCidrList(const std::vector<std::string>& items) {
  std::vector<router::GeoIP> out;
  router::GeoIP plain;
  for (const auto& item : items) {
    std::string_view text = item;
    if (text.starts_with("geoip:")) {
      std::string_view code = text.substr(6);
      auto cidrs = LoadIP("geoip.dat", ToUpper(code));
      if (!cidrs) {
        return std::unexpected(newError("failed to load GeoIP: ", code).Base(cidrs.error()));
      }
      auto& list = out.emplace_back();
      // The upper-case code names the list, so "geoip:cn" and "geoip:CN" give the same result.
      list.set_country_code(ToUpper(code));
      for (auto& c : *cidrs) *list.add_cidr() = std::move(c);
      SortCidrs(*list.mutable_cidr());
      continue;
    }
    if (text.starts_with("ext:")) {
      auto ref = SplitExternal(text.substr(4));
      if (!ref) return std::unexpected(newError("invalid external resource: ", text));
      const auto& [file, code] = *ref;
      auto cidrs = LoadIP(file, ToUpper(code));
      if (!cidrs) {
        return std::unexpected(
            newError("failed to load IPs: ", code, " from ", file).Base(cidrs.error()));
      }
      auto& list = out.emplace_back();
      // The file name is part of the list's code, so equal codes from different files stay
      // distinct: "ext:my.dat:cn" is named "MY.DAT_CN".
      list.set_country_code(ToUpper(file + "_" + code));
      for (auto& c : *cidrs) *list.add_cidr() = std::move(c);
      SortCidrs(*list.mutable_cidr());
      continue;
    }
    auto cidr = ParseIP(text);
    if (!cidr) return std::unexpected(newError("invalid IP: ", text).Base(cidr.error()));
    *plain.add_cidr() = std::move(*cidr);
  }
  // Without this check, input made up only of references, or empty input, would gain a list with
  // no ranges.
  if (plain.cidr_size() > 0) {
    SortCidrs(*plain.mutable_cidr());
    out.push_back(std::move(plain));
  }
  return out;
}

Result<router::CIDR> ParseIP(std::string_view text) {
  size_t slash = text.find('/');
  std::string_view mask = slash == std::string_view::npos ? "" : text.substr(slash + 1);
  // Without a slash the count is npos, so substr takes the whole text. Domain names are turned
  // away by the family check that follows.
  net::Address address = net::ParseAddress(text.substr(0, slash));
  if (!net::IsIP(address.Family())) {
    return std::unexpected(newError("unsupported address for router: ", text));
  }
  uint32_t max = net::IsIPv4(address.Family()) ? 32 : 128;
  uint32_t prefix = max;
  if (!mask.empty()) {
    auto n = ParseDecimal(mask, UINT32_MAX);
    if (!n) {
      return std::unexpected(
          newError("invalid network mask for router: ", mask).Base(newError("not a number")));
    }
    // This check has to come before the cast; after it the value is at most 128, so narrowing
    // loses nothing.
    if (*n > max) return std::unexpected(newError("invalid network mask for router: ", *n));
    prefix = static_cast<uint32_t>(*n);
  }
  auto ip = address.IP();
  router::CIDR cidr;
  cidr.set_ip(std::string(reinterpret_cast<const char*>(ip.data()), ip.size()));
  cidr.set_prefix(prefix);
  return cidr;
}

// The file is parsed anew on each call, so a rule with several geosite entries parses it several
// times. The lambda returns the mutable list so that LoadEntry can move the items out.
Result<std::vector<router::Domain>> LoadSite(const std::string& file, const std::string& code) {
  return LoadEntry<router::GeoSiteList, router::Domain>(
      file, code, "GeoSite", [](router::GeoSite& e) { return e.mutable_domain(); });
}

// Returns the ranges in file order; ToCidrList sorts them afterwards. The code must already be in
// the file's own case, as the comparison is exact.
Result<std::vector<router::CIDR>> LoadIP(const std::string& file, const std::string& code) {
  return LoadEntry<router::GeoIPList, router::CIDR>(
      file, code, "GeoIP", [](router::GeoIP& e) { return e.mutable_cidr(); });
}

}  // namespace norrix::tools::conf
