/*
 * Checks the DNS app end to end: protobuf text is parsed into a configuration, a server is built
 * from it, and lookups run against a scripted peer standing in for the UDP name servers. The peer
 * is registered as the instance's dispatcher, so it sees the queries for every UDP server and
 * records which one each was meant for. Tests compare address text, error text, server names or
 * that record. A peer that stays silent is used to reach the timeout path.
 */
#include "core/app/dns/server.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "core/app/dns/testing.h"
#include "core/common/task/testing.h"
#include "core/instance.h"

namespace norrix::app::dns {
namespace {

using namespace std::chrono_literals;
using testing::FakeDNSPeer;
using testing::Query;
using testing::ResponseBuilder;

// Each Make call replaces the peer and the instance, so a test that needs the recorded queries
// must read them before building again.
class DNSServerTest : public ::testing::Test {
 protected:
  // Stops the sessions and loops while the peer and the instance still exist.
  void TearDown() override { pool_.Stop(); }

  // Builds the app over a peer that answers every A query with 192.0.2.99 when `answering`.
  Result<std::shared_ptr<Server>> Make(const std::string& text, bool answering = true) {
    Config config;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config)) << text;
    // Queries for other types get silence even when `answering` is set, so an IPv6 lookup that
    // reaches the peer runs into the timeout.
    peer_ = pool_.NewPeer([answering](const Query& q) {
      std::vector<std::vector<uint8_t>> out;
      if (answering && q.qtype == kTypeA) {
        out.push_back(
            ResponseBuilder(q.id, q.name, q.qtype).Answer(kTypeA, 60, {192, 0, 2, 99}).Bytes());
      }
      return out;
    });
    // The dispatcher has to be in the instance before Server::New, so that the UDP slots can be
    // filled while the app is built.
    instance_ = core::Instance::NewEmpty();
    EXPECT_FALSE(instance_->AddFeature(peer_));
    // The short timeout keeps silent servers cheap: three unanswered queries in a row cost about
    // 450 ms instead of 12 s.
    return Server::New(instance_->CreatorContext(), config, 150ms);
  }

  // The addresses as text, or the error's text.
  std::string Lookup(const std::shared_ptr<Server>& s, const std::string& domain, int family) {
    auto r = task::testing::RunSync(pool_.executor(),
                                    [=]() -> Awaitable<Result<std::vector<net::Address>>> {
                                      if (family == 4) co_return co_await s->LookupIPv4(domain);
                                      if (family == 6) co_return co_await s->LookupIPv6(domain);
                                      co_return co_await s->LookupIP(domain);
                                    });
    // Failures become text with a fixed prefix, so one table can expect either addresses or an
    // error.
    if (!r) return "error: " + r.error().String();
    std::string out;
    for (const auto& a : *r) out += (out.empty() ? "" : " ") + a.String();
    return out;
  }

  // Declared first and therefore destroyed last, after the peer and the instance.
  testing::PeerPool pool_;
  std::shared_ptr<FakeDNSPeer> peer_;
  std::shared_ptr<core::Instance> instance_;
};

// In a raw string the octal escapes reach the protobuf parser untouched; it turns \177\000\000\001
// into the four bytes of 127.0.0.1.
constexpr const char* kUDPServer =
    R"(name_server { address { network: UDP address { ip: "\177\000\000\001" } port: 1053 } })";

TEST_F(DNSServerTest, StaticHostsFirst) {
  auto s = Make(std::string(kUDPServer) + R"(
    Hosts { key: "example.com" value { ip: "\313\000\161\001" } }
    Hosts { key: "alias.test" value { domain: "example.com" } }
    static_hosts { type: Full domain: "example.com" ip: "\300\000\002\001" }
    static_hosts { type: Subdomain domain: "sub.test"
                   ip: "\000\000\000\000\000\000\000\000\000\000\377\377\306\063\144\001"
                   ip: "\040\001\015\270\000\000\000\000\000\000\000\000\000\000\000\001" }
    static_hosts { type: Full domain: "empty.test" }
    static_hosts { type: Keyword domain: "kw" ip: "\300\000\002\003" }
    static_hosts { type: Regex domain: "^r[0-9]+\\.test$" ip: "\300\000\002\004" }
  )");
  ASSERT_TRUE(s) << s.error().String();
  struct Case {
    const char* domain;
    int family;  // 4, 6, or 0 for both
    std::string want;
  };
  const Case cases[] = {
      {"example.com", 0, "192.0.2.1"},  // the later full-text mapping wins over the older table
      {"a.sub.test", 0, "198.51.100.1 [2001:db8::1]"},
      {"sub.test", 4, "198.51.100.1"},  // a mapped address comes back as IPv4
      {"a.sub.test", 6, "[2001:db8::1]"},
      {"some-kw-name.test", 0, "192.0.2.3"},
      {"r42.test", 0, "192.0.2.4"},
      // Nothing of the hosts: the name server answers.
      {"empty.test", 0, "192.0.2.99"},
      {"example.com.", 0, "192.0.2.99"},
      {"alias.test", 0, "192.0.2.99"},
      {"some-kw-name.test", 6, "error: "},
  };
  for (const Case& c : cases) {
    const std::string got = Lookup(*s, c.domain, c.family);
    EXPECT_TRUE(got.starts_with(c.want)) << c.domain << "/" << c.family << ": " << got;
  }
}

// The second server is the prioritized one and nobody answers, so the lookup has to walk the whole
// order.
TEST_F(DNSServerTest, PrioritizedServerIsAskedFirstAndAgainInOrder) {
  auto s = Make(R"(
    name_server { address { network: UDP address { ip: "\177\000\000\001" } port: 1053 } }
    name_server { address { network: UDP address { ip: "\177\000\000\002" } port: 1053 }
                  prioritized_domain { type: Subdomain domain: "example.com" } }
  )",
                false);
  ASSERT_TRUE(s) << s.error().String();
  // Asking for IPv4 alone sends one query to each server tried, which makes the recorded list
  // equal to the order.
  const std::string got = Lookup(*s, "mail.example.com", 4);
  EXPECT_NE(got.find("returning nil for domain mail.example.com"), std::string::npos) << got;
  EXPECT_NE(got.find("at server udp:127.0.0.2:1053"), std::string::npos) << got;
  std::vector<std::string> order;
  for (const auto& q : peer_->Queries()) order.push_back(q.server.NetAddr());
  EXPECT_EQ(order,
            (std::vector<std::string>{"127.0.0.2:1053", "127.0.0.1:1053", "127.0.0.2:1053"}));
}

TEST_F(DNSServerTest, WhichServersExist) {
  struct Case {
    std::string config;
    std::vector<std::string> names;
  };
  // The TCP entry adds nothing, so its list ends up empty and falls back to "localhost". The older
  // NameServers entry comes first, and with no network given it is named as UDP.
  const Case cases[] = {
      {R"(name_server { address { address { domain: "localhost" } port: 53 } })", {"localhost"}},
      {R"(name_server { address { address { domain: "LOCALHOST" } port: 53 } })",
       {"udp:LOCALHOST:53"}},
      {R"(name_server { address { network: TCP address { ip: "\177\000\000\001" } port: 53 }
                        prioritized_domain { type: Full domain: "x" } })",
       {"localhost"}},
      {R"(NameServers { address { ip: "\177\000\000\001" } port: 53 }
          name_server { address { address { domain: "localhost" } port: 53 } })",
       {"udp:127.0.0.1:53", "localhost"}},
      {"", {"localhost"}},
  };
  for (const Case& c : cases) {
    auto s = Make(c.config);
    ASSERT_TRUE(s) << c.config;
    std::vector<std::string> names;
    // A null slot would show as "<unset>" and fail the comparison, so this also checks that UDP
    // slots are filled by the time New returns.
    for (const auto& ns : (*s)->Servers()) names.push_back(ns ? ns->Name() : "<unset>");
    EXPECT_EQ(names, c.names) << c.config;
  }
}

TEST_F(DNSServerTest, BadConfigurations) {
  // The last case inserts its text two characters before the end of kUDPServer, after the address
  // block and still inside name_server. The number in an expected text directly follows the words,
  // as in "length3" for a three-byte address.
  const std::pair<std::string, std::string> cases[] = {
      {R"(client_ip: "\001\002\003")", "unexpected IP length3"},
      {R"(static_hosts { type: Regex domain: "(" })",
       "failed to create hosts > norrix/core/app/dns: failed to create domain matcher"},
      {R"(static_hosts { type: 9 domain: "a" })", "unknown mapping type9"},
      {std::string(kUDPServer)
           .insert(std::string(kUDPServer).size() - 2,
                   R"( prioritized_domain { type: Regex domain: "(" })"),
       "failed to create prioritized domain > norrix/core/app/dns: failed to create str matcher"},
  };
  for (const auto& [config, want] : cases) {
    auto s = Make(config);
    ASSERT_FALSE(s) << config;
    // Searches for a part of the text because the error chain puts more around it, joined with " >
    // ".
    EXPECT_NE(s.error().String().find(want), std::string::npos) << s.error().String();
  }
}

}  // namespace
}  // namespace norrix::app::dns
