#include "core/common/protocol/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/buf/container.h"
#include "core/common/buf/readers.h"
#include "core/common/buf/testing.h"
#include "core/common/testing/hex.h"

namespace norrix::protocol {
namespace {

using buf::testing::RunSync;
using buf::testing::ScriptedReader;
using net::AddressFamily;

constexpr std::string_view kPrefix = "norrix/core/common/protocol: ";

// The multiplexing layout: port first; 1 IPv4, 2 domain, 3 IPv6.
AddressSerializer Mux() {
  return NewAddressParser({PortThenAddress(), AddressFamilyByte(1, AddressFamily::kIPv4),
                           AddressFamilyByte(2, AddressFamily::kDomain),
                           AddressFamilyByte(3, AddressFamily::kIPv6)});
}

// A port-last layout with the type parser that keeps the low four bits.
AddressSerializer LowBits() {
  return NewAddressParser({AddressFamilyByte(1, AddressFamily::kIPv4),
                           AddressFamilyByte(3, AddressFamily::kDomain),
                           AddressFamilyByte(4, AddressFamily::kIPv6),
                           WithAddressTypeParser([](uint8_t b) -> uint8_t { return b & 0x0F; })});
}

constexpr auto Hex = ::norrix::testing::SpacedHex;
constexpr auto Unhex = ::norrix::testing::UnhexString;

std::string Write(const AddressSerializer& s, const net::Address& a, uint16_t port, Error* err) {
  buf::Buffer b = buf::New();
  *err = s.WriteAddressPort(b, a, net::Port(port));
  return b.String();
}

Result<AddressPort> ReadStream(const AddressSerializer& s, std::string bytes,
                               buf::Buffer* raw = nullptr) {
  ScriptedReader r({{std::move(bytes), {}}});
  return RunSync(s.ReadAddressPort(raw, r));
}

TEST(AddressCodecTest, MuxLayoutWritesExactBytes) {
  struct Case {
    net::Address address;
    uint16_t port;
    std::string hex;
  };
  const Case cases[] = {
      {net::ParseAddress("127.0.0.1"), 80, "00 50 01 7F 00 00 01"},
      {net::DomainAddress("a.b"), 443, "01 BB 02 03 61 2E 62"},
      {net::ParseAddress("2001:db8::1"), 53,
       "00 35 03 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01"},
  };
  AddressSerializer mux = Mux();
  for (const Case& c : cases) {
    Error err;
    std::string got = Write(mux, c.address, c.port, &err);
    ASSERT_FALSE(err) << err.String();
    EXPECT_EQ(Hex(got), c.hex) << c.address.String();
    // And back, with every byte kept in the caller's buffer.
    buf::Buffer raw = buf::New();
    auto read = ReadStream(mux, got, &raw);
    ASSERT_TRUE(read) << read.error().String();
    EXPECT_EQ(read->address, c.address);
    EXPECT_EQ(read->port.Value(), c.port);
    EXPECT_EQ(raw.String(), got);
  }
}

TEST(AddressCodecTest, PortLastLayoutAndTypeParser) {
  AddressSerializer s = LowBits();
  Error err;
  EXPECT_EQ(Hex(Write(s, net::ParseAddress("10.1.2.3"), 1080, &err)), "01 0A 01 02 03 04 38");
  EXPECT_EQ(Hex(Write(s, net::DomainAddress("x"), 1, &err)), "03 01 78 00 01");
  // 0x11 and 0x31 keep their low bits: IPv4 and domain.
  auto v4 = ReadStream(s, Unhex("11 0A 01 02 03 04 38"));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->address.String(), "10.1.2.3");
  EXPECT_EQ(v4->port.Value(), 1080);
  auto d = ReadStream(s, Unhex("33 01 78 00 01"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->address, net::DomainAddress("x"));
}

TEST(AddressCodecTest, DomainFieldRules) {
  struct Case {
    std::string text;
    std::string want;  // the address's text, or the error's message
    bool ok;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", "10.0.0.1", true},  // an IP literal sent as a domain is an IP
      {"[::1]", "[::1]", true},
      {"::1", "invalid domain name: ::1", false},  // IP text must begin with a digit or "["
      {"[::ffff:10.0.0.2]", "10.0.0.2", true},
      {"1a.test", "1a.test", true},
      {"Mixed-Case_Name.Example", "Mixed-Case_Name.Example", true},
      {"a b", "invalid domain name: a b", false},
      {"caf\xC3\xA9.test", "invalid domain name: caf\\xC3\\xA9.test", false},
      {"x\ny", "invalid domain name: x\\x0Ay", false},
      {"[foo]", "invalid domain name: [foo]", false},
      // Spaces and control bytes around an IP literal make no IP (found by fuzzing: the text
      // was trimmed, so "3::" and a newline came through as the IPv6 address 3::).
      {"3::\v\n\v", "invalid domain name: 3::\\x0B\\x0A\\x0B", false},
      {"10.0.0.1 ", "invalid domain name: 10.0.0.1 ", false},
      {"[ ::1]", "invalid domain name: [ ::1]", false},
  };
  AddressSerializer mux = Mux();
  for (const Case& c : cases) {
    std::string wire = Unhex("00 50 02") + static_cast<char>(c.text.size()) + c.text;
    auto got = ReadStream(mux, wire);
    if (c.ok) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().String();
      EXPECT_EQ(got->address.String(), c.want);
      if (c.text == "1a.test") EXPECT_TRUE(net::IsDomain(got->address.Family()));
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().String(), std::string(kPrefix) + c.want);
    }
  }
  // A length byte of 0: the error with nothing after the text, and nothing read past it.
  ScriptedReader r({{Unhex("00 50 02 00 41"), {}}});
  auto empty = RunSync(mux.ReadAddressPort(nullptr, r));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().String(), std::string(kPrefix) + "invalid domain name: ");
  uint8_t rest = 0;
  EXPECT_EQ(RunSync(r.Read({&rest, 1})).n, 1u);
  EXPECT_EQ(rest, 0x41);
}

TEST(AddressCodecTest, UnknownTypeBytes) {
  AddressSerializer mux = Mux();
  for (int type : {0, 4, 15, 16, 255}) {
    auto got = ReadStream(mux, Unhex("00 50") + static_cast<char>(type) + "rest");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().String(),
              std::string(kPrefix) + "unknown address type: " + std::to_string(type));
  }
}

TEST(AddressCodecTest, ShortStreamsGiveTheReadersError) {
  AddressSerializer mux = Mux();
  struct Case {
    std::string hex;
    Error want;
  };
  const Case cases[] = {
      {"", buf::EndOfStream()},
      {"00", buf::UnexpectedEndOfStream()},
      {"00 50", buf::EndOfStream()},  // ends after the port
      {"00 50 01 7F 00", buf::UnexpectedEndOfStream()},
      {"00 50 02", buf::EndOfStream()},
      {"00 50 02 05 61 62", buf::UnexpectedEndOfStream()},
  };
  for (const Case& c : cases) {
    auto got = ReadStream(mux, c.hex.empty() ? "" : Unhex(c.hex));
    ASSERT_FALSE(got) << c.hex;
    EXPECT_EQ(got.error(), c.want) << c.hex << ": " << got.error().String();
  }
  // Port last: the address is complete but the port is cut.
  auto cut = ReadStream(LowBits(), Unhex("01 0A 01 02 03 04"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), buf::UnexpectedEndOfStream());
}

TEST(AddressCodecTest, ReadsNothingPastTheDestination) {
  ScriptedReader r({{Unhex("00 50 01 7F 00 00 01") + "payload", {}}});
  auto got = RunSync(Mux().ReadAddressPort(nullptr, r));
  ASSERT_TRUE(got);
  std::string rest(16, '\0');
  buf::IoResult n = RunSync(r.Read({reinterpret_cast<uint8_t*>(rest.data()), rest.size()}));
  EXPECT_EQ(rest.substr(0, n.n), "payload");
}

TEST(AddressCodecTest, BufferedReaderGivesTheSameWhereverTheRequestIsCut) {
  // A domain destination and what follows it, cut at every place between what the buffered
  // reader already holds (in two buffers) and what a later read of its source brings.
  const std::string wire = Unhex("00 50 02 0B") + "example.com" + "rest";
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    const std::string_view all(wire);
    auto source =
        std::make_shared<buf::MultiBufferContainer>(buf::testing::MakeMulti({all.substr(cut)}));
    buf::BufferedReader r(source, buf::testing::MakeMulti({all.substr(0, cut / 2),
                                                           all.substr(cut / 2, cut - cut / 2)}));
    auto got = RunSync(Mux().ReadAddressPort(nullptr, r));
    ASSERT_TRUE(got) << cut << ": " << got.error().String();
    EXPECT_EQ(got->address, net::DomainAddress("example.com")) << cut;
    EXPECT_EQ(got->port.Value(), 80) << cut;
    // What follows the destination is left for the next reader.
    std::string rest(4, '\0');
    buf::IoResult n =
        RunSync(buf::ReadFull(r, {reinterpret_cast<uint8_t*>(rest.data()), rest.size()}));
    EXPECT_FALSE(n.err) << cut;
    EXPECT_EQ(rest, "rest") << cut;
  }
}

TEST(AddressCodecTest, PacketReadConsumesTheHeaderOnly) {
  AddressSerializer s = LowBits();
  buf::Buffer p = buf::New();
  p.WriteString(Unhex("03 03 61 2E 62 00 35") + "data");
  auto got = s.ReadAddressPort(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->address, net::DomainAddress("a.b"));
  EXPECT_EQ(got->port.Value(), 53);
  EXPECT_EQ(p.String(), "data");

  buf::Buffer short_packet = buf::New();
  short_packet.WriteString(Unhex("04 00 00"));
  auto cut = s.ReadAddressPort(short_packet);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), buf::UnexpectedEndOfStream());
}

TEST(AddressCodecTest, WriteFailuresWriteNothing) {
  AddressSerializer mux = Mux();
  Error err;
  // 255 bytes is the longest name.
  std::string name255(255, 'a');
  std::string out = Write(mux, net::DomainAddress(name255), 1, &err);
  ASSERT_FALSE(err);
  EXPECT_EQ(static_cast<uint8_t>(out[3]), 255);
  EXPECT_EQ(out.size(), 2u + 2u + 255u);

  out = Write(mux, net::DomainAddress(std::string(256, 'a')), 1, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(),
            std::string(kPrefix) + "Super long domain is not supported: " + std::string(256, 'a'));
  EXPECT_EQ(out, "");

  AddressSerializer v4only = NewAddressParser({AddressFamilyByte(1, AddressFamily::kIPv4)});
  out = Write(v4only, net::ParseAddress("::1"), 1, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), std::string(kPrefix) + "unknown address family1");
  EXPECT_EQ(out, "");

  out = Write(mux, net::Address(), 1, &err);
  EXPECT_TRUE(err);
  EXPECT_EQ(out, "");

  // A buffer without room for the whole destination keeps what it held.
  buf::Buffer b = buf::New();
  b.Extend(buf::kSize - 6);
  err = mux.WriteAddressPort(b, net::ParseAddress("127.0.0.1"), net::Port(80));
  EXPECT_TRUE(err);
  EXPECT_EQ(b.Len(), buf::kSize - 6);
  EXPECT_FALSE(mux.WriteAddressPort(b, net::DomainAddress("ab"), net::Port(80)));
  EXPECT_EQ(b.Len(), buf::kSize);
}

TEST(AddressCodecTest, LaterOptionsDecide) {
  AddressSerializer s = NewAddressParser(
      {AddressFamilyByte(1, AddressFamily::kIPv4), AddressFamilyByte(5, AddressFamily::kIPv4),
       AddressFamilyByte(2, AddressFamily::kDomain), AddressFamilyByte(2, AddressFamily::kIPv6)});
  Error err;
  EXPECT_EQ(Hex(Write(s, net::ParseAddress("1.2.3.4"), 0, &err)), "05 01 02 03 04 00 00");
  // Byte 2 now reads IPv6; byte 1 still reads IPv4.
  auto v6 = ReadStream(s, Unhex("02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 07"));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address, net::LocalHostIPv6());
  // An IPv4-mapped IPv6 address reads as the IPv4 address.
  auto mapped = ReadStream(s, Unhex("02 00 00 00 00 00 00 00 00 00 00 FF FF 0A 00 00 01 00 07"));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->address.String(), "10.0.0.1");
  EXPECT_TRUE(ReadStream(s, Unhex("01 01 02 03 04 00 00")));
}

TEST(AddressCodecDeathTest, FamilyByteAbove15Stops) {
  EXPECT_DEATH(AddressFamilyByte(16, AddressFamily::kIPv4), "address family byte too big");
}

}  // namespace
}  // namespace norrix::protocol
