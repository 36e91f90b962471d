/*
 * Checks addresses and ports through their public functions, mostly with tables of input and
 * expected result. The address tests cover parsing, the printed IPv6 form, construction from raw
 * bytes and the round trip through protobuf messages. A log handler captures the one error line
 * that malformed bytes produce, and death tests confirm that asking an address for the wrong kind
 * of content ends the process. The port tests look at the edges of the 16-bit range.
 */
#include "core/common/net/address.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/common/log/log.h"
#include "core/common/net/port.h"

namespace norrix::net {
namespace {

// std::span has no equality operator, so the bytes are copied into a vector that can be compared
// and printed. The copy also outlives a temporary Address passed in the same expression.
std::vector<uint8_t> Bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

TEST(AddressTest, ParseAddress) {
  struct Case {
    std::string text;
    AddressFamily family;
    std::string printed;
  };
  const Case cases[] = {
      {"192.0.2.1", AddressFamily::kIPv4, "192.0.2.1"},
      {"[::1]", AddressFamily::kIPv6, "[::1]"},
      {"::1", AddressFamily::kIPv6, "[::1]"},
      {"::ffff:192.0.2.1", AddressFamily::kIPv4, "192.0.2.1"},
      {"FE80::1", AddressFamily::kIPv6, "[fe80::1]"},
      {"2001:db8::192.0.2.1", AddressFamily::kIPv6, "[2001:db8::c000:201]"},
      {" example.com ", AddressFamily::kDomain, "example.com"},
      {"example.com.", AddressFamily::kDomain, "example.com."},
      {" [::1] ", AddressFamily::kDomain, "[::1]"},  // brackets go only before trimming
      {" 10.0.0.1\t", AddressFamily::kIPv4, "10.0.0.1"},
      {"a b", AddressFamily::kDomain, "a b"},  // alnum at both ends: no trimming check
      {"010.0.0.1", AddressFamily::kDomain, "010.0.0.1"},
      {"fe80::1%eth0", AddressFamily::kDomain, "fe80::1%eth0"},
      {"", AddressFamily::kDomain, ""},
  };
  for (const auto& c : cases) {
    Address a = ParseAddress(c.text);
    // An ASSERT, because Family() on no address would abort the whole test program instead of
    // failing this case.
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a.Family(), c.family) << c.text;
    EXPECT_EQ(a.String(), c.printed) << c.text;
  }
  EXPECT_EQ(ParseAddress("[::1]"), LocalHostIPv6());
  EXPECT_EQ(ParseAddress("localhost"), LocalHostDomain());
  // The mapped form must yield four bytes, not the sixteen it was written with.
  EXPECT_EQ(Bytes(ParseAddress("::ffff:192.0.2.1").IP()), (std::vector<uint8_t>{192, 0, 2, 1}));
}

TEST(AddressTest, IPv6TextForm) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"::", "[::]"},
      {"2001:db8::1", "[2001:db8::1]"},
      {"2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "[2001:0:0:1::1]"},           // the longest run is compressed
      {"2001:db8:0:0:1:0:0:1", "[2001:db8::1:0:0:1]"},     // the first of equal runs
      {"1:0:0:0:0:0:0:0", "[1::]"},
      {"::102:304", "[::102:304]"},
      {"2001:DB8:00AB::", "[2001:db8:ab::]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAddress(c.in).String(), c.out) << c.in;
}

// Keeps the formatted text of each message, so a test can compare the whole line with its level
// and component prefix.
class CaptureHandler : public log::Handler {
 public:
  void Handle(std::shared_ptr<const log::Message> msg) override {
    std::lock_guard lock(mu);
    lines.push_back(msg->String());
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(AddressTest, IPAddressBytes) {
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  Address a = IPAddress(mapped);
  EXPECT_EQ(a.Family(), AddressFamily::kIPv4);
  EXPECT_EQ(a.String(), "10.0.0.1");
  EXPECT_EQ(a, ParseAddress("10.0.0.1"));

  // These bytes do not begin with the IPv4-mapped prefix, so all sixteen must come back unchanged.
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  EXPECT_EQ(Bytes(IPAddress(v6).IP()), Bytes(v6));

  auto capture = std::make_shared<CaptureHandler>();
  log::RegisterHandler(capture);
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(IPAddress(five));
  // Another handler is registered before the lines are read. The test holds its own reference to
  // capture, so its lines stay readable whatever the log does with the earlier handler.
  log::RegisterHandler(std::make_shared<CaptureHandler>());
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_EQ(capture->lines[0], "[Error] norrix/core/common/net: invalid IP format: 0102030405");
}

TEST(AddressTest, ProtobufForms) {
  // The last case looks like an IP but is a domain. Equality compares the kind too, so a round
  // trip that parsed it would fail.
  const Address cases[] = {ParseAddress("192.0.2.1"), ParseAddress("2001:db8::1"),
                           DomainAddress("example.com"), DomainAddress("127.0.0.1")};
  for (const auto& a : cases) {
    IPOrDomain msg = NewIPOrDomain(a);
    EXPECT_NE(msg.address_case(), IPOrDomain::ADDRESS_NOT_SET);
    EXPECT_EQ(AsAddress(msg), a) << a.String();
  }
  // The length is given because the second byte is zero: built from the bare literal, the string
  // would end after \xc0.
  EXPECT_EQ(NewIPOrDomain(ParseAddress("192.0.2.1")).ip(), std::string("\xc0\x00\x02\x01", 4));
  // A domain member is never parsed, even when it looks like an IP.
  IPOrDomain dom;
  dom.set_domain("127.0.0.1");
  EXPECT_EQ(AsAddress(dom).Family(), AddressFamily::kDomain);
  // Neither member: no address, and the process goes on.
  EXPECT_FALSE(AsAddress(IPOrDomain()));
}

// EXPECT_DEATH runs the statement in a child process and matches its standard error against a
// regular expression, hence the escaped parentheses.
TEST(AddressDeathTest, WrongKindStopsTheProcess) {
  EXPECT_DEATH(ParseAddress("192.0.2.1").Domain(), "Calling Domain\\(\\) on an IPv4Address.");
  EXPECT_DEATH(ParseAddress("::1").Domain(), "Calling Domain\\(\\) on an IPv6Address.");
  EXPECT_DEATH(DomainAddress("x").IP(), "Calling IP\\(\\) on a DomainAddress.");
}

// 65535 and 65536 lie on either side of the limit. 4294967296 is 2 to the power 32, which would
// pass as 0 if it were cut to 32 bits before the range check.
TEST(PortTest, FromStringAndRange) {
  struct Case {
    std::string text;
    bool ok;
    uint16_t value;
    std::string err;
  };
  const Case cases[] = {
      {"0", true, 0, ""},
      {"65535", true, 65535, ""},
      {"65536", false, 0, "norrix/core/common/net: invalid port range: 65536"},
      {"4294967296", false, 0, "norrix/core/common/net: invalid port range: 4294967296"},
      {"-1", false, 0, "norrix/core/common/net: invalid port range: -1"},
      {"abc", false, 0, "norrix/core/common/net: invalid port range: abc"},
      {"", false, 0, "norrix/core/common/net: invalid port range: "},
  };
  for (const auto& c : cases) {
    auto p = PortFromString(c.text);
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(p->Value(), c.value);
      EXPECT_EQ(p->String(), c.text);
    } else {
      EXPECT_EQ(p.error().String(), c.err);
    }
  }
  // The high byte comes first: 0x01 * 256 + 0xbb is 256 + 187 = 443.
  const uint8_t be[2] = {0x01, 0xbb};
  EXPECT_EQ(PortFromBytes(be).Value(), 443);

  PortRange r;
  r.set_from(1000);
  r.set_to(2000);
  // Both ends belong to the range, so 1000 and 2000 are inside while 999 and 2001 are not.
  EXPECT_TRUE(Contains(r, Port(1000)));
  EXPECT_TRUE(Contains(r, Port(2000)));
  EXPECT_FALSE(Contains(r, Port(999)));
  EXPECT_FALSE(Contains(r, Port(2001)));
  r.set_from(65536 + 5);  // cut to 16 bits
  // 65541 is 0x10005, and its low sixteen bits are 5.
  EXPECT_EQ(FromPort(r).Value(), 5);
}

}  // namespace
}  // namespace norrix::net
