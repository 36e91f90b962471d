/*
 * Runs a Router against text configurations and checks which outbound tag it picks. Init parses
 * the text and builds a fresh Router over a fake DNS client and a fake outbound manager. Pick then
 * turns a Session description into a session context, runs PickRoute to completion and folds tag,
 * no decision and error into one string that the tables can compare. The DNS client belongs to the
 * fixture and not to the router, so its table and lookup count carry over from one Init to the
 * next within a test.
 */
#include "core/app/router/router.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/common/buf/testing.h"
#include "core/common/protocol/user.h"
#include "core/common/registry.h"

namespace norrix::app::router {
namespace {

using buf::testing::RunSync;

// A DNS client with a fixed table; counts its lookups.
class FakeDNS final : public features::dns::Client {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::dns::ClientType(); }
  // The domain is taken by value because the coroutine body starts only when awaited, and a
  // reference could be dangling by then.
  Awaitable<Result<std::vector<net::Address>>> LookupIP(std::string domain) override {
    // Counted before the table is searched, so a failed lookup counts too; the unknown.test cases
    // rely on this.
    ++lookups;
    auto it = table.find(domain);
    // An absent name is an error and not an empty list, which gives the strategy tests their
    // failed lookup.
    if (it == table.end()) co_return std::unexpected(errors::New("no such name"));
    std::vector<net::Address> out;
    for (const auto& ip : it->second) out.push_back(net::ParseAddress(ip));
    co_return out;
  }
  std::map<std::string, std::vector<std::string>> table;
  std::atomic<int> lookups{0};
};

// An outbound manager that has no handlers and cannot select.
class PlainOutbounds : public features::outbound::Manager {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }
  features::TypeKey Type() const override { return features::outbound::ManagerType(); }
  Error AddHandler(session::Context, std::shared_ptr<features::outbound::Handler>) override {
    return {};
  }
  std::shared_ptr<features::outbound::Handler> GetHandler(std::string_view) override {
    return nullptr;
  }
  std::shared_ptr<features::outbound::Handler> GetDefaultHandler() override { return nullptr; }
  Error RemoveHandler(session::Context, std::string_view) override { return {}; }
};

// One with a fixed set of tags that selects by prefix.
class FakeOutbounds final : public PlainOutbounds, public features::outbound::HandlerSelector {
 public:
  explicit FakeOutbounds(std::vector<std::string> tags) : tags_(std::move(tags)) {}
  // Keeps the order of tags_, not that of the selectors. An empty selector would select every tag,
  // since every string starts with "".
  std::vector<std::string> Select(const std::vector<std::string>& selectors) override {
    std::vector<std::string> out;
    for (const auto& t : tags_) {
      for (const auto& s : selectors) {
        if (t.starts_with(s)) {
          out.push_back(t);
          // One match is enough; without the break, a tag that fits two selectors, such as
          // "pool-1" with "pool-" and "pool-1", would be listed twice.
          break;
        }
      }
    }
    return out;
  }

 private:
  std::vector<std::string> tags_;
};

Config ParseConfig(const std::string& text) {
  Config c;
  // EXPECT and not ASSERT, because a fatal assertion can only return from a void function. A
  // syntax error therefore fails the test but still hands back whatever was parsed.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &c)) << text;
  return c;
}

// CIDR text form for the test configurations: "ip: '...' prefix: N".
std::string Cidr4(int a, int b, int c, int d, int prefix) {
  std::string out = "ip: \"";
  for (int x : {a, b, c, d}) {
    char esc[8];
    std::snprintf(esc, sizeof esc, "\\%03o", x);
    out += esc;
  }
  return out + "\" prefix: " + std::to_string(prefix);
}

// What one session looks like to the router.
struct Session {
  std::string target;  // "tcp:host:port"; empty for no Outbound record
  std::string source = "tcp:198.51.100.7:40000";
  std::string inbound_tag = "in";
  std::string email;    // empty: no user
  std::string sniffed;  // protocol; empty: no sniffing result
};

// The inbound record is attached in every case, while the outbound record and the sniffing result
// appear only when their fields are set. A target or source that is set must parse, since the
// parsed value is dereferenced.
session::Context MakeContext(const Session& s) {
  session::Context ctx;
  if (!s.target.empty()) {
    auto out = std::make_shared<session::Outbound>();
    const bool unknown = s.target.starts_with("unknown:");
    auto d = net::ParseDestination(unknown ? s.target.substr(8) : s.target);
    EXPECT_TRUE(d.has_value()) << s.target;
    out->target = *d;
    if (unknown) out->target.network = net::Network::Unknown;
    ctx = session::ContextWithOutbound(ctx, out);
  }
  auto in = std::make_shared<session::Inbound>();
  if (!s.source.empty()) in->source = *net::ParseDestination(s.source);
  in->tag = s.inbound_tag;
  if (!s.email.empty()) {
    auto user = std::make_shared<protocol::MemoryUser>();
    user->email = s.email;
    in->user = user;
  }
  ctx = session::ContextWithInbound(ctx, in);
  if (!s.sniffed.empty()) {
    ctx = dispatcher::ContextWithSniffingResult(ctx, dispatcher::SniffResult(s.sniffed, ""));
  }
  return ctx;
}

class RouterTest : public ::testing::Test {
 protected:
  // Replaces router_ on each call, so one test can try many configurations. An Error is true when
  // it holds a failure, hence ASSERT_FALSE(Init(...)) for a configuration that must load.
  Error Init(const std::string& text, std::shared_ptr<features::outbound::Manager> ohm = nullptr) {
    if (!ohm) ohm = std::make_shared<FakeOutbounds>(std::vector<std::string>{"out-a", "out-b"});
    router_ = std::make_shared<Router>();
    return router_->Init(ParseConfig(text), dns_, std::move(ohm));
  }
  // The tag, or "<none>" for the no-decision error, or "<error: text>".
  std::string Pick(const Session& s) {
    Result<std::string> tag = RunSync(router_->PickRoute(MakeContext(s)));
    if (tag) return *tag;
    if (errors::Cause(tag.error()) == common::NoDecisionError()) return "<none>";
    return "<error: " + tag.error().String() + ">";
  }

  // Each test gets its own fixture object, so the table starts empty and the count at 0.
  std::shared_ptr<FakeDNS> dns_ = std::make_shared<FakeDNS>();
  std::shared_ptr<Router> router_;
};

TEST_F(RouterTest, EachConditionKind) {
  // Each rule has a single condition, so the returned tag names the condition that matched.
  // Backslashes pass through the raw string and are unescaped by the text parser: the regex rule
  // ends up as ^ab+c\.test$. The literal is interrupted only to splice in the Cidr4 text.
  const std::string config = R"(
    rule { tag: "full" domain { type: Full value: "www.example.com" } }
    rule { tag: "sub" domain { type: RootDomain value: "example.com" } }
    rule { tag: "plain" domain { type: Plain value: "keyword" } }
    rule { tag: "regex" domain { type: Regex value: "^ab+c\\.test$" } }
    rule { tag: "v4" cidr { )" +
                             Cidr4(192, 0, 2, 0, 24) + R"( } }
    rule { tag: "v6" cidr { ip: "\040\001\015\270\000\000\000\000\000\000\000\000\000\000\000\000"
                           prefix: 32 } }
    rule { tag: "port" port_range { From: 8000 To: 8010 } }
    rule { tag: "udp" networks: [UDP] }
    rule { tag: "src" source_cidr { )" +
                             Cidr4(10, 0, 0, 0, 8) + R"( } }
    rule { tag: "user" user_email: "Alice@example.org" }
    rule { tag: "intag" inbound_tag: "special" }
    rule { tag: "proto" protocol: "http" }
  )";
  ASSERT_FALSE(Init(config));
  struct Case {
    const char* name;
    Session s;
    std::string want;
  };
  const Case cases[] = {
      {"full", {.target = "tcp:www.example.com:443"}, "full"},
      {"domain itself", {.target = "tcp:example.com:443"}, "sub"},
      {"subdomain", {.target = "tcp:a.b.example.com:443"}, "sub"},
      {"label boundary", {.target = "tcp:badexample.com:443"}, "<none>"},
      {"letter case kept", {.target = "tcp:EXAMPLE.com:443"}, "<none>"},
      {"final dot kept", {.target = "tcp:example.com.:443"}, "<none>"},
      {"substring", {.target = "tcp:my-keyword-site.net:443"}, "plain"},
      {"regex", {.target = "tcp:abbbc.test:443"}, "regex"},
      {"regex anchored", {.target = "tcp:xabc.test:443"}, "<none>"},
      {"ipv4 in range", {.target = "tcp:192.0.2.200:443"}, "v4"},
      {"ipv4 outside", {.target = "tcp:192.0.3.1:443"}, "<none>"},
      {"ipv6 in range", {.target = "tcp:[2001:db8::1]:443"}, "v6"},
      {"ipv6 outside", {.target = "tcp:[2001:db9::1]:443"}, "<none>"},
      {"ip target never matches a domain rule", {.target = "tcp:93.184.216.34:443"}, "<none>"},
      {"port low end", {.target = "tcp:198.51.100.1:8000"}, "port"},
      {"port high end", {.target = "tcp:198.51.100.1:8010"}, "port"},
      {"port past the end", {.target = "tcp:198.51.100.1:8011"}, "<none>"},
      {"udp", {.target = "udp:198.51.100.1:53"}, "udp"},
      {"source range", {.target = "tcp:198.51.100.1:1", .source = "tcp:10.9.8.7:5"}, "src"},
      {"user", {.target = "tcp:198.51.100.1:1", .email = "Alice@example.org"}, "user"},
      {"user letter case",
       {.target = "tcp:198.51.100.1:1", .email = "alice@example.org"},
       "<none>"},
      {"inbound tag", {.target = "tcp:198.51.100.1:1", .inbound_tag = "special"}, "intag"},
      {"protocol prefix", {.target = "tcp:198.51.100.1:1", .sniffed = "http1"}, "proto"},
      {"other protocol", {.target = "tcp:198.51.100.1:1", .sniffed = "tls"}, "<none>"},
      {"no outbound record", {.target = ""}, "<none>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pick(c.s), c.want) << c.name;
  }
  // The table includes domain targets that match no domain rule and so go on to the CIDR rules;
  // even those must not cause a lookup.
  EXPECT_EQ(dns_->lookups, 0) << "AsIs never resolves";
}

TEST_F(RouterTest, ConditionsOfOneRuleAllHold) {
  // The first pick meets all four conditions. Each of the others changes one property, the port,
  // the network or the inbound tag, and that alone must lose the match.
  ASSERT_FALSE(Init(R"(
    rule { tag: "both" domain { type: RootDomain value: "example.com" }
           port_range { From: 443 To: 443 } networks: [TCP] inbound_tag: "in" }
  )"));
  EXPECT_EQ(Pick({.target = "tcp:example.com:443"}), "both");
  EXPECT_EQ(Pick({.target = "tcp:example.com:80"}), "<none>");
  EXPECT_EQ(Pick({.target = "udp:example.com:443"}), "<none>");
  EXPECT_EQ(Pick({.target = "tcp:example.com:443", .inbound_tag = "other"}), "<none>");
}

TEST_F(RouterTest, NetworkConditions) {
  // A network_list that is present but empty counts as a condition, so Init accepts the rule, yet
  // it accepts no network: the UDP target passes over "empty-list" and lands on "old-form".
  ASSERT_FALSE(Init(R"(
    rule { tag: "empty-list" network_list { } }
    rule { tag: "old-form" network_list { network: [UDP] } }
    rule { tag: "unknown" networks: [Unknown, TCP] }
  )"));
  EXPECT_EQ(Pick({.target = "udp:192.0.2.1:53"}), "old-form");
  // TCP is refused by the first two rules and matches the third through its TCP entry, not through
  // Unknown.
  EXPECT_EQ(Pick({.target = "tcp:192.0.2.1:53"}), "unknown");
  // A target without a network is never matched, even by a list naming Unknown.
  EXPECT_EQ(Pick({.target = "unknown:192.0.2.1:53"}), "<none>");
}

TEST_F(RouterTest, DomainStrategies) {
  // The two addresses fall into different CIDR rules, and a name outside this table fails to
  // resolve. With IpOnDemand, elsewhere.test has to miss "by-ip" before it reaches "by-ip-2",
  // which shows that the second IP rule reuses the first one's answer.
  dns_->table["resolved.test"] = {"192.0.2.10"};
  dns_->table["elsewhere.test"] = {"198.51.100.1"};
  const std::string rules = R"(
    rule { tag: "by-domain" domain { type: Full value: "named.test" } }
    rule { tag: "by-ip" cidr { )" +
                            Cidr4(192, 0, 2, 0, 24) + R"( } }
    rule { tag: "by-ip-2" cidr { )" +
                            Cidr4(198, 51, 100, 0, 24) + R"( } }
  )";
  struct Case {
    const char* strategy;
    const char* target;
    std::string want;
    int lookups;
  };
  const Case cases[] = {
      {"AsIs", "tcp:resolved.test:80", "<none>", 0},
      {"UseIp", "tcp:resolved.test:80", "<none>", 0},
      {"IpIfNonMatch", "tcp:resolved.test:80", "by-ip", 1},
      {"IpIfNonMatch", "tcp:named.test:80", "by-domain", 0},
      {"IpIfNonMatch", "tcp:203.0.113.1:80", "<none>", 0},    // an IP target gets no 2nd pass
      {"IpIfNonMatch", "tcp:unknown.test:80", "<none>", 1},   // failed lookup: no 2nd pass
      {"IpOnDemand", "tcp:named.test:80", "by-domain", 0},    // decided before any IP rule
      {"IpOnDemand", "tcp:elsewhere.test:80", "by-ip-2", 1},  // one lookup for two IP rules
      {"IpOnDemand", "tcp:unknown.test:80", "<none>", 1},
  };
  for (const Case& c : cases) {
    // The rules text begins with a line break, which keeps the strategy name apart from the first
    // rule.
    ASSERT_FALSE(Init(std::string("domain_strategy: ") + c.strategy + rules));
    // The client outlives each router, so the count of the previous case has to be cleared before
    // this pick.
    dns_->lookups = 0;
    EXPECT_EQ(Pick({.target = c.target}), c.want) << c.strategy << " " << c.target;
    EXPECT_EQ(dns_->lookups, c.lookups) << c.strategy << " " << c.target;
  }
}

TEST_F(RouterTest, BalancersPickAmongPresentHandlers) {
  auto ohm = std::make_shared<FakeOutbounds>(
      std::vector<std::string>{"pool-1", "pool-2", "pool-3", "direct"});
  // Two balancers share the tag "b", and the later one must win: "none" selects no handler, so
  // keeping the first would make port 1 fail just as port 2 does.
  ASSERT_FALSE(Init(R"(
    balancing_rule { tag: "b" outbound_selector: "none" }
    balancing_rule { tag: "b" outbound_selector: "pool-" }
    balancing_rule { tag: "empty" outbound_selector: "missing-" }
    rule { balancing_tag: "b" port_range { From: 1 To: 1 } }
    rule { balancing_tag: "empty" port_range { From: 2 To: 2 } }
    rule { balancing_tag: "" port_range { From: 3 To: 3 } }
  )",
                    ohm));
  std::set<std::string> seen;
  // Stops as soon as three different tags have been seen. If picks are uniform and independent,
  // the chance of missing one in 200 tries is about 3 * (2/3)^200, which is negligible. Should
  // "direct" be picked, it would enter the set and break the comparison below.
  for (int i = 0; i < 200 && seen.size() < 3; ++i) seen.insert(Pick({.target = "tcp:x.test:1"}));
  EXPECT_EQ(seen, (std::set<std::string>{"pool-1", "pool-2", "pool-3"}));
  // A selector that matches nothing passes Init and is reported only when a session reaches the
  // rule.
  EXPECT_NE(Pick({.target = "tcp:x.test:2"}).find("no available outbounds selected"),
            std::string::npos);
  // An empty balancing_tag means no balancer, so the rule matches and yields its own tag, which is
  // empty too.
  EXPECT_EQ(Pick({.target = "tcp:x.test:3"}), "");

  // Init also accepts a manager that cannot select; the error comes with the first session that
  // needs the balancer.
  ASSERT_FALSE(Init(R"(balancing_rule { tag: "b" outbound_selector: "p" }
                       rule { balancing_tag: "b" port_range { From: 1 To: 1 } })",
                    std::make_shared<PlainOutbounds>()));
  EXPECT_NE(Pick({.target = "tcp:x.test:1"}).find("outbound.Manager is not a HandlerSelector"),
            std::string::npos);
}

TEST_F(RouterTest, BadConfigurationsFailInit) {
  struct Case {
    std::string config;
    std::string error;
  };
  // Each text must be valid for ParseConfig, so that the failure comes from Init. The addresses
  // miss the limits narrowly: 5 bytes is neither IPv4 nor IPv6, and 33 is one more than an IPv4
  // prefix can be.
  const Case cases[] = {
      {R"(rule { tag: "x" })", "this rule has no effective fields"},
      {R"(rule { tag: "x" domain { type: Regex value: "(" } })",
       "failed to build domain condition > norrix/core/app/router: failed to create domain "
       "matcher"},
      {R"(rule { tag: "x" domain { type: 7 value: "a" } })", "unsupported domain type7"},
      {R"(rule { tag: "x" cidr { ip: "\001\002\003\004\005" prefix: 8 } })",
       "unexpect ip length: 5"},
      {R"(rule { tag: "x" cidr { ip: "\001\002\003\004" prefix: 33 } })",
       "invalid prefix length: 33"},
      {R"(rule { balancing_tag: "nope" port_range { From: 1 To: 1 } })", "balancer nope not found"},
  };
  for (const Case& c : cases) {
    Error err = Init(c.config);
    ASSERT_TRUE(err) << c.config;
    // Only a part is searched for, since the full text also carries the component prefix and the
    // messages of outer errors.
    EXPECT_NE(err.String().find(c.error), std::string::npos) << err.String();
  }
  // Uses the first entry by position, so the rule without conditions must stay at the top of the
  // table.
  EXPECT_EQ(errors::GetSeverity(Init(cases[0].config)), log::Severity::kWarning);
}

TEST_F(RouterTest, EmptyRuleListNeverDecides) {
  // No rules at all is a valid configuration, unlike a rule without conditions, which Init
  // refuses.
  ASSERT_FALSE(Init(""));
  EXPECT_EQ(Pick({.target = "tcp:example.com:443"}), "<none>");
}

}  // namespace
}  // namespace norrix::app::router
