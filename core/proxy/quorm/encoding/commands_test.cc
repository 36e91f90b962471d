/*
 * Checks the switch-account command against fixed bytes, at its size limits and with malformed
 * input. Most cases start from one sample command and its known encoding, so a change to the
 * layout shows up against the constant and not merely as a round trip that still agrees with
 * itself. The refusal cases also check that the output buffer stayed empty.
 */
#include "core/proxy/quorm/encoding/commands.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "core/proxy/quorm/testing/hex.h"

namespace norrix::proxy::quorm::encoding {
namespace {

using testing::Hex;
using testing::Unhex;

// Each field gets bytes that are easy to find in the encoding: port 443 is 01bb, the UUID counts
// from 00 to 0f, and 200 minutes is c8.
protocol::CommandSwitchAccount SampleCommand() {
  protocol::CommandSwitchAccount c;
  c.host = net::ParseAddress("a.io");
  c.port = net::Port(443);
  std::array<uint8_t, 16> id;
  std::iota(id.begin(), id.end(), 0);
  c.id = uuid::UUID(id);
  c.alter_ids = 0x1234;
  c.level = 0x105;  // only its low 8 bits travel
  c.valid_min = 200;
  return c;
}

// id, L, FNV-1a of the payload, payload (h, host, port, UUID, alter IDs, level, minutes).
constexpr char kSampleBytes[] =
    "011f2bd7babf"
    "04612e696f01bb000102030405060708090a0b0c0d0e0f123405c8";

TEST(QuormCommandTest, SwitchAccountGoldenBytesAndBack) {
  auto cmd = SampleCommand();
  buf::Buffer out = buf::New();
  ASSERT_FALSE(MarshalCommand(&cmd, out));
  EXPECT_EQ(Hex(out.Bytes()), kSampleBytes);

  // Id and length byte are skipped, since UnmarshalCommand takes the id separately and expects
  // data to begin at the checksum.
  auto raw = Unhex(kSampleBytes);
  auto back = UnmarshalCommand(raw[0], std::span(raw).subspan(2));
  ASSERT_TRUE(back) << back.error().String();
  const auto* got = dynamic_cast<const protocol::CommandSwitchAccount*>(back->get());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->host, net::ParseAddress("a.io"));
  EXPECT_EQ(got->port, net::Port(443));
  EXPECT_EQ(got->id, cmd.id);
  EXPECT_EQ(got->alter_ids, 0x1234);
  EXPECT_EQ(got->level, 5u);
  EXPECT_EQ(got->valid_min, 200);
}

TEST(QuormCommandTest, HostSizeLimitAndNoHost) {
  auto cmd = SampleCommand();
  cmd.host = net::DomainAddress(std::string(228, 'h'));
  buf::Buffer out = buf::New();
  // 228 host bytes + 23 fixed + 4 checksum = 255, the last value the length byte can hold.
  ASSERT_FALSE(MarshalCommand(&cmd, out));
  EXPECT_EQ(out.Len(), 2 + 255);
  EXPECT_EQ(out.Byte(1), 255);

  cmd.host = net::DomainAddress(std::string(229, 'h'));
  // Emptied first, so that a length of 0 after the refused call shows that nothing was appended.
  out.Clear();
  EXPECT_EQ(MarshalCommand(&cmd, out), ErrCommandTooLarge());
  EXPECT_EQ(out.Len(), 0);

  // Without a host the payload has h = 0 and the client learns no host.
  cmd.host = net::Address();
  ASSERT_FALSE(MarshalCommand(&cmd, out));
  EXPECT_EQ(out.Byte(1), 27);
  // Byte 6 is the first payload byte, behind id, length and the 4 checksum bytes.
  EXPECT_EQ(out.Byte(6), 0);
  auto back = UnmarshalCommand(1, out.BytesFrom(2));
  ASSERT_TRUE(back);
  EXPECT_FALSE(dynamic_cast<const protocol::CommandSwitchAccount&>(**back).host);
}

TEST(QuormCommandTest, UnknownCommandsAreRefused) {
  buf::Buffer out = buf::New();
  EXPECT_EQ(MarshalCommand(nullptr, out), ErrUnknownCommand());
  struct OtherCommand : protocol::ResponseCommand {};
  OtherCommand other;
  EXPECT_EQ(MarshalCommand(&other, out), ErrUnknownCommand());
  // The factory reports a type mismatch where MarshalCommand reports an unknown command.
  EXPECT_EQ(CommandSwitchAccountFactory().Marshal(other, out), ErrCommandTypeMismatch());
  EXPECT_EQ(out.Len(), 0);
}

TEST(QuormCommandTest, MalformedCommandData) {
  auto raw = Unhex(kSampleBytes);
  std::vector<uint8_t> data(raw.begin() + 2, raw.end());

  auto text = [](const Result<std::shared_ptr<const protocol::ResponseCommand>>& r) {
    return r ? std::string("ok") : r.error().String();
  };
  const std::string prefix = "norrix/core/proxy/quorm/encoding: ";

  // Four bytes are only the checksum. The framing error has no final dot, unlike the payload
  // coder's error further down.
  EXPECT_EQ(text(UnmarshalCommand(1, std::span(data).first(4))), prefix + "insufficient length");

  auto corrupt = data;
  corrupt.back() ^= 1;
  EXPECT_EQ(text(UnmarshalCommand(1, corrupt)), prefix + "invalid auth");

  // The data is intact, so the checksum passes and the id alone causes the refusal.
  auto unknown = UnmarshalCommand(2, data);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), ErrUnknownCommand());

  // Payloads cut short: the minutes byte missing, inside the UUID, inside the port.
  for (size_t cut : {size_t{1}, size_t{5}, size_t{22}}) {
    // The factory is called directly because a cut payload would already fail the checksum in
    // UnmarshalCommand. Of 27 bytes, the cuts leave 26, 22 and 5, while the minutes, UUID and port
    // checks need 27, 23 and 7.
    std::vector<uint8_t> payload(data.begin() + 4, data.end() - cut);
    EXPECT_EQ(text(CommandSwitchAccountFactory().Unmarshal(payload)),
              prefix + "insufficient length.")
        << cut;
  }
  EXPECT_EQ(text(CommandSwitchAccountFactory().Unmarshal({})), prefix + "insufficient length.");
}

}  // namespace
}  // namespace norrix::proxy::quorm::encoding
