/*
 * Tests destinations from each source: text, socket endpoints and the protobuf message. Tables of
 * cases drive the parsing tests, and the results are mostly compared in printed form, which checks
 * address, port and network together. The network helpers are tested here as well.
 */
#include "core/common/net/destination.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace norrix::net {
namespace {

TEST(DestinationTest, ParseAndPrint) {
  struct Case {
    std::string text;
    Network network;
    std::string address;
    uint16_t port;
    // Empty marks a case that must fail to parse; its other fields are then not checked.
    std::string printed;
  };
  const Case cases[] = {
      {"tcp:127.0.0.1:80", Network::TCP, "127.0.0.1", 80, "tcp:127.0.0.1:80"},
      {":53", Network::Unknown, "0.0.0.0", 53, "unknown:0.0.0.0:53"},
      {"udp:[::1]:53", Network::UDP, "[::1]", 53, "udp:[::1]:53"},
      {"tcp:example.com:", Network::TCP, "example.com", 0, "tcp:example.com:0"},
      {"udp:[fe80::1]:443", Network::UDP, "[fe80::1]", 443, "udp:[fe80::1]:443"},
      {"TCP:a:1", Network::Unknown, "TCP", 0, ""},  // prefix is case-sensitive: split fails
  };
  for (const auto& c : cases) {
    auto d = ParseDestination(c.text);
    if (c.printed.empty()) {
      EXPECT_FALSE(d) << c.text;
      continue;
    }
    ASSERT_TRUE(d) << c.text << ": " << d.error().String();
    EXPECT_EQ(d->network, c.network) << c.text;
    // ParseAddress gets the host without brackets; the expected "[::1]" shows that Address::String
    // puts them back.
    EXPECT_EQ(d->address.String(), c.address) << c.text;
    EXPECT_EQ(d->port.Value(), c.port) << c.text;
    EXPECT_EQ(d->String(), c.printed) << c.text;
    // Printing and parsing again gives the same destination for TCP and UDP.
    if (c.network != Network::Unknown) EXPECT_EQ(ParseDestination(d->String()), d);
  }
}

// Splitting errors start with "address" and quote the text after the network prefix. The last case
// splits well and fails in PortFromString, so its message carries the component path instead.
TEST(DestinationTest, ParseFailures) {
  struct Case {
    std::string text, err;
  };
  const Case cases[] = {
      {"example.com", "address example.com: missing port in address"},
      {"tcp:1:2:3", "address 1:2:3: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1:53", "address [::1:53: missing ']' in address"},
      {"a]:53", "address a]:53: unexpected ']' in address"},
      {"tcp:1.2.3.4:99999", "norrix/core/common/net: invalid port range: 99999"},
  };
  for (const auto& c : cases) {
    auto d = ParseDestination(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().String(), c.err);
  }
}

// RawTCP prints as "unknown:" yet counts as valid, because IsValid rejects only Network::Unknown.
TEST(DestinationTest, TextForms) {
  Destination raw{ParseAddress("192.0.2.1"), Port(443), Network::RawTCP};
  EXPECT_EQ(raw.String(), "unknown:192.0.2.1:443");
  EXPECT_TRUE(raw.IsValid());
  EXPECT_FALSE(Destination{}.IsValid());
  EXPECT_EQ(TCPDestination(ParseAddress("fe80::1"), Port(443)).NetAddr(), "[fe80::1]:443");
  EXPECT_EQ(UDPDestination(DomainAddress("example.com"), Port(80)).NetAddr(), "example.com:80");

  EXPECT_EQ(SystemString(Network::TCP), "tcp");
  EXPECT_EQ(SystemString(Network::UDP), "udp");
  EXPECT_EQ(SystemString(Network::RawTCP), "unknown");
  EXPECT_EQ(SystemString(Network::Unknown), "unknown");
  EXPECT_EQ(NetworkName(Network::RawTCP), "RawTCP");

  NetworkList list;
  list.add_network(Network::TCP);
  EXPECT_TRUE(HasNetwork(list, Network::TCP));
  EXPECT_FALSE(HasNetwork(list, Network::UDP));
}

TEST(DestinationTest, FromSocketAddressesAndEndpoint) {
  namespace ip = boost::asio::ip;
  // An IPv4 address mapped into IPv6 must come out in plain IPv4 form, so that it equals the same
  // address parsed from text.
  auto tcp = DestinationFromAddr(ip::tcp::endpoint(ip::make_address("::ffff:10.1.2.3"), 8080));
  EXPECT_EQ(tcp.String(), "tcp:10.1.2.3:8080");
  auto udp = DestinationFromAddr(ip::udp::endpoint(ip::make_address("2001:db8::5"), 53));
  EXPECT_EQ(udp.String(), "udp:[2001:db8::5]:53");
  // The endpoint only holds the path, so no socket has to exist there, and the path does not show
  // in the result.
  auto local = DestinationFromAddr(boost::asio::local::stream_protocol::endpoint("/tmp/x.sock"));
  EXPECT_EQ(local.String(), "tcp:127.0.0.1:9");

  Endpoint ep;
  ep.set_network(Network::UDP);
  // The explicit length keeps the two zero bytes; without it the string would end after 0x7f.
  ep.mutable_address()->set_ip(std::string("\x7f\x00\x00\x01", 4));
  ep.set_port(65536 + 53);  // cut to 16 bits
  EXPECT_EQ(AsDestination(ep).String(), "udp:127.0.0.1:53");
  Endpoint no_address;
  no_address.set_network(Network::TCP);
  // A missing address message gives an Address that tests false, not 0.0.0.0.
  EXPECT_FALSE(AsDestination(no_address).address);

  // Equal destinations hash alike (destinations key per-destination tables).
  std::unordered_set<Destination> set{tcp, udp};
  EXPECT_TRUE(set.contains(*ParseDestination("tcp:10.1.2.3:8080")));
  // Differs from the stored TCP entry only in its network, which must be enough to keep the two
  // apart.
  EXPECT_FALSE(set.contains(*ParseDestination("udp:10.1.2.3:8080")));
}

}  // namespace
}  // namespace norrix::net
