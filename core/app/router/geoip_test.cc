/*
 * Checks IP range lists from text to answer: matching in both families, overlapping and unsorted
 * ranges, refusal of bad ranges, and sharing by country code. The helpers turn texts into messages
 * and raw bytes, which then go through Init or the global container and on to Match. The last test
 * puts the IP condition on top and changes the session records and looked-up addresses step by
 * step between calls.
 */
#include "core/app/router/geoip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app/router/condition.h"

namespace norrix::app::router {
namespace {

// "a.b.c.d/n" or "x::y/n" as a CIDR message.
CIDR ParseCidr(const std::string& text) {
  // The text must hold a slash, since the prefix length is read from just after it.
  const size_t slash = text.find('/');
  const std::string host = text.substr(0, slash);
  CIDR c;
  uint8_t buf[16];
  // The byte count, 4 or 16, is what tells Init the family. Passing it explicitly keeps zero
  // bytes, as in 0.0.0.0.
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
    c.set_ip(std::string(reinterpret_cast<char*>(buf), 4));
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, host.c_str(), buf), 1) << text;
    c.set_ip(std::string(reinterpret_cast<char*>(buf), 16));
  }
  // The prefix is not checked here, so values such as 33 or 288 reach Init unchanged.
  c.set_prefix(static_cast<uint32_t>(std::stoul(text.substr(slash + 1))));
  return c;
}

std::vector<uint8_t> IPBytes(const std::string& text) {
  uint8_t buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return {buf, buf + 4};
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), buf), 1) << text;
  return {buf, buf + 16};
}

GeoIP MakeGeoIP(const std::string& code, const std::vector<std::string>& cidrs) {
  GeoIP g;
  g.set_country_code(code);
  for (const auto& c : cidrs) *g.add_cidr() = ParseCidr(c);
  return g;
}

TEST(GeoIPMatcherTest, Matches) {
  struct Case {
    std::vector<std::string> cidrs;
    std::string ip;
    bool want;
  };
  const Case cases[] = {
      {{"0.0.0.0/0"}, "203.0.113.9", true},
      {{"0.0.0.0/0"}, "::1", false},  // no mapping between the families
      {{"::/0"}, "2001:db8::1", true},
      {{"::/0"}, "192.0.2.1", false},
      {{"::/0"}, "::ffff:192.0.2.1", true},
      {{"0.0.0.0/0"}, "::ffff:192.0.2.1", false},
      // Overlapping ranges: every address of every range matches.
      {{"10.0.0.0/8", "10.1.0.0/16"}, "10.2.0.0", true},
      {{"10.1.0.0/16", "10.0.0.0/8"}, "10.1.2.3", true},
      {{"10.0.0.0/8", "10.1.0.0/16"}, "10.0.0.1", true},
      {{"10.0.0.0/8", "10.1.0.0/16"}, "11.0.0.0", false},
      // Host bits in the configuration are ignored.
      {{"192.0.2.77/24"}, "192.0.2.1", true},
      {{"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"}, "198.51.100.255", true},
      {{"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"}, "198.51.101.0", false},
      {{"192.0.2.0/24", "198.51.100.0/24"}, "192.0.1.255", false},
      {{"192.0.2.1/32"}, "192.0.2.1", true},
      {{"192.0.2.1/32"}, "192.0.2.2", false},
      {{"2001:db8::/32", "2001:db8:1::/48"}, "2001:db8:2::1", true},
      {{"2001:db8::1/128"}, "2001:db8::1", true},
      {{"2001:db8::1/128"}, "2001:db8::2", false},
      {{"2001:db8:0:0:8000::/65"}, "2001:db8::8000:0:0:1", true},
      {{"2001:db8:0:0:8000::/65"}, "2001:db8::7fff:0:0:1", false},
      {{}, "192.0.2.1", false},
  };
  for (const Case& c : cases) {
    GeoIPMatcher m;
    // An Error tests true when it holds a failure. The message is a temporary, which is fine
    // because Init copies the ranges into its own tables.
    ASSERT_FALSE(m.Init(MakeGeoIP("", c.cidrs).cidr()));
    EXPECT_EQ(m.Match(IPBytes(c.ip)), c.want) << c.ip << " in " << testing::PrintToString(c.cidrs);
  }
}

TEST(GeoIPMatcherTest, RefusesBadRanges) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x01\x02\x03\x04\x05", "unexpect ip length: 5"},
      {"", "unexpect ip length: 0"},
  };
  for (const auto& [ip, want] : cases) {
    GeoIP g;
    auto* c = g.add_cidr();
    c->set_ip(ip);
    // 8 is a valid prefix for both families, so only the address length can cause the refusal.
    c->set_prefix(8);
    GeoIPMatcher m;
    Error err = m.Init(g.cidr());
    ASSERT_TRUE(err);
    EXPECT_NE(err.String().find(want), std::string::npos) << err.String();
  }
  // A prefix past the address would wrap its shift and match everything.
  for (const char* text : {"192.0.2.0/33", "192.0.2.0/288", "2001:db8::/129"}) {
    // 288 narrowed to 8 bits is 32, a valid IPv4 prefix, so Init has to compare the full value
    // before narrowing it.
    GeoIPMatcher m;
    EXPECT_TRUE(m.Init(MakeGeoIP("", {text}).cidr())) << text;
  }
}

TEST(GeoIPMatcherTest, CountryCodesAreSharedByTheFirstList) {
  auto& container = GlobalGeoIPContainer();
  auto first = container.Add(MakeGeoIP("ZZ-TEST", {"192.0.2.0/24"}));
  auto second = container.Add(MakeGeoIP("ZZ-TEST", {"198.51.100.0/24"}));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_FALSE((*second)->Match(IPBytes("198.51.100.1")));
  auto anon1 = container.Add(MakeGeoIP("", {"192.0.2.0/24"}));
  auto anon2 = container.Add(MakeGeoIP("", {"192.0.2.0/24"}));
  ASSERT_TRUE(anon1 && anon2);
  EXPECT_NE(anon1->get(), anon2->get());
}

TEST(MultiGeoIPMatcherTest, FallsBackToTheResolvedTargetAddresses) {
  google::protobuf::RepeatedPtrField<GeoIP> lists;
  *lists.Add() = MakeGeoIP("", {"192.0.2.0/24"});
  auto target = NewMultiGeoIPMatcher(lists, false);
  auto source = NewMultiGeoIPMatcher(lists, true);
  ASSERT_TRUE(target && source);

  session::Outbound out;
  out.target = net::TCPDestination(net::DomainAddress("example.test"), net::Port(80));
  session::Inbound in;  // no usable source address
  // The context only points at the records, so the changes below show in the next Apply.
  RoutingContext rc{&out, &in, nullptr, nullptr};
  EXPECT_EQ((*target)->Apply(rc), Verdict::kNo) << "no resolver: no addresses";
  ResolvedIPs ips;
  rc.resolver = &ips;
  EXPECT_EQ((*target)->Apply(rc), Verdict::kNeedIPs);
  ips.resolved = true;
  ips.ips = {net::ParseAddress("198.51.100.1"), net::ParseAddress("192.0.2.9")};
  EXPECT_EQ((*target)->Apply(rc), Verdict::kYes);
  EXPECT_EQ((*source)->Apply(rc), Verdict::kYes) << "a source without an address uses them too";
  in.source = net::TCPDestination(net::ParseAddress("203.0.113.1"), net::Port(5));
  EXPECT_EQ((*source)->Apply(rc), Verdict::kNo);
}

}  // namespace
}  // namespace norrix::app::router
