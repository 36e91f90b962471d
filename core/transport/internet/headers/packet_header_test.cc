// The bytes each packet header puts in front of a datagram, and how its counters move.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/registry.h"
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
template <typename H>
Bytes Next(H& h) {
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

// Each configuration message builds its header through the config-creator registry.
TEST(PacketHeaderTest, CreatedFromTheirConfigurationMessages) {
  session::Context ctx;
  auto make = [&](const google::protobuf::Message& m) {
    auto obj = common::CreateObject(ctx, m);
    EXPECT_TRUE(obj.has_value()) << m.GetTypeName();
    return obj ? *obj : nullptr;
  };
  EXPECT_NE(std::dynamic_pointer_cast<noop::NoOpHeader>(make(noop::Config())), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<srtp::SRTP>(make(srtp::Config())), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<utp::UTP>(make(utp::Config())), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<wechat::VideoChat>(make(wechat::VideoConfig())), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<tls::DTLS>(make(tls::PacketConfig())), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<wireguard::Wireguard>(make(wireguard::WireguardConfig())),
            nullptr);
}

}  // namespace
}  // namespace norrix::transport::internet::headers
