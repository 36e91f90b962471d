#pragma once
// The description of one proxied request and of its reply, shared by every proxy protocol.

#include <cstdint>
#include <memory>

#include "core/common/bitmask/bitmask.h"
#include "core/common/errors/errors.h"
#include "core/common/net/address.h"
#include "core/common/net/destination.h"
#include "core/common/net/port.h"
#include "core/common/protocol/headers.pb.h"
#include "core/common/session/context.h"
#include "core/common/uuid/uuid.h"

namespace norrix::protocol {

inline constexpr errors::Component newError{"core/common/protocol"};

using SecurityType = ::norrix::core::common::protocol::SecurityType;
using SecurityConfig = ::norrix::core::common::protocol::SecurityConfig;

struct MemoryUser;

enum class RequestCommand : uint8_t {
  kTCP = 1,
  kUDP = 2,
  kMux = 3,
};

// Stream: a byte stream that framing may cut and join freely. Packet: each buffer is one datagram
// and keeps its boundaries.
enum class TransferType : uint8_t {
  kStream = 0,
  kPacket = 1,
};

// Packet for UDP, Stream for every other command.
constexpr TransferType TransferTypeOf(RequestCommand c) {
  return c == RequestCommand::kUDP ? TransferType::kPacket : TransferType::kStream;
}

struct RequestHeader {
  // The carrying protocol's version byte.
  uint8_t version = 0;
  RequestCommand command = RequestCommand::kTCP;
  // Option bits; each carrying protocol defines its own.
  bitmask::Byte option;
  SecurityType security = SecurityType::UNKNOWN;
  net::Port port;
  net::Address address;
  // The user that sent the request; null when the protocol has no users.
  std::shared_ptr<const MemoryUser> user;

  // Address and port, with network UDP for the UDP command and TCP for every other one.
  net::Destination Destination() const;
};

// A command carried in a reply. Protocols define the concrete kinds.
class ResponseCommand {
 public:
  virtual ~ResponseCommand() = default;
};

// Tells a client to use another account on another server for `valid_min` minutes.
struct CommandSwitchAccount final : ResponseCommand {
  net::Address host;
  net::Port port;
  uuid::UUID id;
  uint32_t level = 0;
  uint16_t alter_ids = 0;
  uint8_t valid_min = 0;
};

struct ResponseHeader {
  bitmask::Byte option;
  // Null when the reply carries no command.
  std::shared_ptr<const ResponseCommand> command;
};

// AUTO and an absent message mean CHACHA20_POLY1305; every other value is kept as it is.
SecurityType GetSecurityType(const SecurityConfig* config);

// A child context carrying the request header, and the header a context carries (or null).
session::Context ContextWithRequestHeader(const session::Context& ctx,
                                          std::shared_ptr<const RequestHeader> header);
std::shared_ptr<const RequestHeader> RequestHeaderFromContext(const session::Context& ctx);

}  // namespace norrix::protocol
