/*
 * Pins the cipher default, the network and transfer type that follow from a command, and the
 * passage of a request header through a context.
 */
#include "core/common/protocol/headers.h"

#include <gtest/gtest.h>

namespace norrix::protocol {
namespace {

TEST(HeadersTest, SecurityTypeRule) {
  EXPECT_EQ(GetSecurityType(nullptr), SecurityType::CHACHA20_POLY1305);
  struct Case {
    SecurityType in, want;
  };
  // UNKNOWN is the case to watch: it passes through unchanged, as only AUTO and a null config are
  // replaced.
  const Case cases[] = {
      {SecurityType::AUTO, SecurityType::CHACHA20_POLY1305},
      {SecurityType::LEGACY, SecurityType::LEGACY},
      {SecurityType::UNKNOWN, SecurityType::UNKNOWN},
      {SecurityType::AES128_GCM, SecurityType::AES128_GCM},
      {SecurityType::NONE, SecurityType::NONE},
  };
  for (const auto& c : cases) {
    SecurityConfig cfg;
    cfg.set_type(c.in);
    EXPECT_EQ(GetSecurityType(&cfg), c.want) << c.in;
  }
  // Checks the generated name too, so renaming the enum value in the schema fails here.
  EXPECT_EQ(core::common::protocol::SecurityType_Name(SecurityType::CHACHA20_POLY1305),
            "CHACHA20_POLY1305");
}

TEST(HeadersTest, DestinationAndTransferTypeFollowTheCommand) {
  RequestHeader h;
  h.address = net::ParseAddress("192.0.2.1");
  h.port = net::Port(53);
  struct Case {
    RequestCommand command;
    std::string dest;
    TransferType transfer;
  };
  const Case cases[] = {
      {RequestCommand::kTCP, "tcp:192.0.2.1:53", TransferType::kStream},
      {RequestCommand::kUDP, "udp:192.0.2.1:53", TransferType::kPacket},
      {RequestCommand::kMux, "tcp:192.0.2.1:53", TransferType::kStream},
  };
  // One header is reused and only its command changes, so a different printed network comes from
  // the command alone.
  for (const auto& c : cases) {
    h.command = c.command;
    EXPECT_EQ(h.Destination().String(), c.dest);
    EXPECT_EQ(TransferTypeOf(c.command), c.transfer);
  }
}

TEST(HeadersTest, RequestHeaderInContext) {
  session::Context bare;
  EXPECT_EQ(RequestHeaderFromContext(bare), nullptr);
  auto h = std::make_shared<RequestHeader>();
  // The lookup starts from a further child context, so the header must be inherited. The check
  // compares pointers: the same object has to come back, not an equal copy.
  session::Context ctx = ContextWithRequestHeader(bare, h).WithCancel();
  EXPECT_EQ(RequestHeaderFromContext(ctx), h);
}

}  // namespace
}  // namespace norrix::protocol
