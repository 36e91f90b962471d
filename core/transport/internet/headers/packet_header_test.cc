// The bytes each packet header puts in front of a datagram, and how its counters move.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/transport/internet/header.h"
#include "core/transport/internet/headers/noop/noop.h"
#include "core/transport/internet/headers/srtp/srtp.h"
#include "core/transport/internet/headers/tls/dtls.h"
#include "core/transport/internet/headers/utp/utp.h"
#include "core/transport/internet/headers/wechat/wechat.h"
#include "core/transport/internet/headers/wireguard/wireguard.h"

namespace norrix::transport::internet::headers {
namespace {

using Bytes = std::vector<uint8_t>;

// One datagram's header, written into a buffer with room to spare so that a write past Size()
// would show up as a changed guard byte.
Bytes Next(PacketHeader& h) {
  Bytes b(static_cast<size_t>(h.Size()) + 4, 0xEE);
  h.Serialize(b);
  for (size_t i = static_cast<size_t>(h.Size()); i < b.size(); ++i) EXPECT_EQ(b[i], 0xEE) << i;
  b.resize(static_cast<size_t>(h.Size()));
  return b;
}

uint32_t Be16(const Bytes& b, size_t at) { return uint32_t{b[at]} << 8 | b[at + 1]; }
uint32_t Be32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

TEST(PacketHeaderTest, SrtpCountsConsecutiveNumbersAndWraps) {
  srtp::SRTP h;
  Bytes first = Next(h);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0], 0xB5);
  EXPECT_EQ(first[1], 0xE8);
  uint32_t prev = Be16(first, 2);
  bool wrapped = false;
  // A full turn of the 16-bit counter passes 0xFFFF -> 0x0000 exactly once.
  for (int i = 0; i < 65536; ++i) {
    Bytes b = Next(h);
    ASSERT_EQ(b[0], 0xB5);
    ASSERT_EQ(b[1], 0xE8);
    uint32_t n = Be16(b, 2);
    ASSERT_EQ(n, (prev + 1) & 0xFFFF);
    if (prev == 0xFFFF) wrapped = (n == 0);
    prev = n;
  }
  EXPECT_TRUE(wrapped);
}

TEST(PacketHeaderTest, UtpWritesTheSameFourBytesEveryTime) {
  utp::UTP h;
  Bytes first = Next(h);
  EXPECT_EQ(first[2], 0x01);
  EXPECT_EQ(first[3], 0x00);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Next(h), first);
}

TEST(PacketHeaderTest, WechatDiffersOnlyInItsCountingSequenceNumber) {
  wechat::VideoChat h;
  Bytes a = Next(h);
  Bytes b = Next(h);
  ASSERT_EQ(a.size(), 13u);
  const Bytes fixed_head = {0xA1, 0x08};
  const Bytes fixed_tail = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
  for (const Bytes* x : {&a, &b}) {
    EXPECT_EQ(Bytes(x->begin(), x->begin() + 2), fixed_head);
    EXPECT_EQ(Bytes(x->begin() + 6, x->end()), fixed_tail);
  }
  // The counter starts below 65536 and the first datagram carries it after one step.
  EXPECT_LE(Be32(a, 2), 65536u);
  EXPECT_GE(Be32(a, 2), 1u);
  EXPECT_EQ(Be32(b, 2), Be32(a, 2) + 1);
}

TEST(PacketHeaderTest, DtlsRecordSequenceAndCyclingLength) {
  tls::DTLS h;
  std::vector<Bytes> out;
  for (int i = 0; i < 40; ++i) out.push_back(Next(h));
  const Bytes prefix = {0x17, 0xFE, 0xFD};
  const uint32_t epoch = Be16(out[0], 3);
  const uint32_t kLengths[] = {17, 34, 51, 68, 85, 52, 69, 86, 53, 70, 87, 54};
  for (size_t i = 0; i < out.size(); ++i) {
    const Bytes& b = out[i];
    ASSERT_EQ(b.size(), 13u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), prefix);
    EXPECT_EQ(Be16(b, 3), epoch);
    EXPECT_EQ(Be16(b, 5), 0u);
    EXPECT_EQ(Be32(b, 7), i) << "sequence of datagram " << i;
    const uint32_t len = Be16(b, 11);
    if (i < std::size(kLengths)) EXPECT_EQ(len, kLengths[i]) << "length of datagram " << i;
    if (i >= 2) {
      EXPECT_GE(len, 51u);
      EXPECT_LE(len, 100u);
    }
  }
}

TEST(PacketHeaderTest, WireguardAndNone) {
  wireguard::Wireguard wg;
  EXPECT_EQ(Next(wg), (Bytes{0x04, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Next(wg), (Bytes{0x04, 0x00, 0x00, 0x00}));
  noop::NoOpHeader none;
  EXPECT_EQ(none.Size(), 0);
  EXPECT_TRUE(Next(none).empty());
}

// Each configuration message builds its header through the registry; the transports see only
// the PacketHeader interface.
TEST(PacketHeaderTest, CreatedFromTheirConfigurationMessages) {
  struct Case {
    const google::protobuf::Message& config;
    int32_t size;
    const char* first_bytes;  // hex of what the first datagram's header starts with
  } cases[] = {
      {noop::Config(), 0, ""},
      {srtp::Config(), 4, "b5e8"},
      {utp::Config(), 4, ""},
      {wechat::VideoConfig(), 13, "a108"},
      {tls::PacketConfig(), 13, "17fefd"},
      {wireguard::WireguardConfig(), 4, "04000000"},
  };
  for (const auto& c : cases) {
    auto h = CreatePacketHeader(c.config);
    ASSERT_TRUE(h) << c.config.GetTypeName() << ": " << h.error().String();
    EXPECT_EQ((*h)->Size(), c.size) << c.config.GetTypeName();
    Bytes b = Next(**h);
    std::string hex;
    for (uint8_t x : b) {
      static const char* d = "0123456789abcdef";
      hex += d[x >> 4];
      hex += d[x & 15];
    }
    EXPECT_EQ(hex.substr(0, std::string(c.first_bytes).size()), c.first_bytes)
        << c.config.GetTypeName();
  }
  // The connection header is no packet header, and the other way round.
  auto wrong = CreatePacketHeader(noop::ConnectionConfig());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().String(), "norrix/core/transport/internet: not a packet header");
  auto none = CreateConnectionAuthenticator(noop::ConnectionConfig());
  ASSERT_TRUE(none);
  EXPECT_NE(std::dynamic_pointer_cast<noop::NoOpConnectionHeader>(*none), nullptr);
}

}  // namespace
}  // namespace norrix::transport::internet::headers
