/*
 * Turns a response command into framed bytes and back. MarshalCommand lets the factory write the
 * payload into a scratch buffer, then puts id, length and checksum in front of it;
 * UnmarshalCommand verifies the checksum, checks the id and hands the payload to the same factory.
 * Both directions must agree on the payload offsets, and a new kind of command needs a branch in
 * both functions.
 */
#include "core/proxy/quorm/encoding/commands.h"

#include <string>

#include "core/common/net/address.h"
#include "core/proxy/quorm/encoding/auth.h"

namespace norrix::proxy::quorm::encoding {
namespace {

constexpr uint8_t kCommandSwitchAccount = 1;
// The fixed part of the switch-account payload: host length, port, UUID, alter IDs, level and
// minutes.
constexpr size_t kSwitchAccountFixedLen = 1 + 2 + 16 + 2 + 1 + 1;
// The largest value of the one-byte L, which counts the checksum as well as the payload.
constexpr size_t kMaxCommandLen = 255;
constexpr size_t kChecksumLen = 4;

Error InsufficientLength() { return newError("insufficient length."); }

}  // namespace

const Error& ErrCommandTypeMismatch() {
  static const Error e = newError("Command type mismatch.");
  return e;
}
const Error& ErrUnknownCommand() {
  static const Error e = newError("Unknown command.");
  return e;
}
const Error& ErrCommandTooLarge() {
  static const Error e = newError("Command too large.");
  return e;
}

Error CommandSwitchAccountFactory::Marshal(const protocol::ResponseCommand& command,
                                           buf::Buffer& out) const {
  const auto* cmd = dynamic_cast<const protocol::CommandSwitchAccount*>(&command);
  if (cmd == nullptr) return ErrCommandTypeMismatch();
  const std::string host = cmd->host ? cmd->host.String() : std::string();
  // The length byte must hold the host's length, and the framed command must fit its own length
  // byte.
  if (host.size() + kSwitchAccountFixedLen + kChecksumLen > kMaxCommandLen) {
    return ErrCommandTooLarge();
  }
  // Everything behind the host: port at 0, UUID at 2, alter IDs at 18, level at 20, minutes at 21.
  uint8_t fixed[2 + 16 + 2 + 1 + 1];
  PutUint16(fixed, cmd->port.Value());
  auto id = cmd->id.Bytes();
  std::copy(id.begin(), id.end(), fixed + 2);
  PutUint16(fixed + 18, cmd->alter_ids);
  fixed[20] = static_cast<uint8_t>(cmd->level);
  fixed[21] = cmd->valid_min;
  // Room for host and fixed part is checked before the first write, so a nearly full buffer is
  // left unchanged.
  if (static_cast<size_t>(buf::kSize - out.Len()) < host.size() + kSwitchAccountFixedLen) {
    return ErrCommandTooLarge();
  }
  const uint8_t h = static_cast<uint8_t>(host.size());
  out.Write({&h, 1});
  out.WriteString(host);
  out.Write(fixed);
  return Error();
}

Result<std::shared_ptr<const protocol::ResponseCommand>> CommandSwitchAccountFactory::Unmarshal(
    std::span<const uint8_t> payload) const {
  if (payload.empty()) return std::unexpected(InsufficientLength());
  const size_t h = payload[0];
  if (payload.size() < 1 + h) return std::unexpected(InsufficientLength());
  auto cmd = std::make_shared<protocol::CommandSwitchAccount>();
  if (h > 0) {
    cmd->host =
        net::ParseAddress(std::string_view(reinterpret_cast<const char*>(payload.data() + 1), h));
  }
  // Each check covers the field read right after it, and the offsets move with h. For h = 4 the
  // port starts at 5, the UUID at 7, the alter IDs at 23, the level at 25 and the minutes at 26,
  // so 27 bytes are needed.
  if (payload.size() < h + 3) return std::unexpected(InsufficientLength());
  cmd->port = net::Port(GetUint16(payload.data() + h + 1));
  if (payload.size() < h + 19) return std::unexpected(InsufficientLength());
  std::array<uint8_t, 16> id;
  std::copy_n(payload.data() + h + 3, 16, id.begin());
  cmd->id = uuid::UUID(id);
  if (payload.size() < h + 21) return std::unexpected(InsufficientLength());
  cmd->alter_ids = GetUint16(payload.data() + h + 19);
  if (payload.size() < h + 22) return std::unexpected(InsufficientLength());
  cmd->level = payload[h + 21];
  if (payload.size() < h + 23) return std::unexpected(InsufficientLength());
  cmd->valid_min = payload[h + 22];
  return cmd;
}

Error MarshalCommand(const protocol::ResponseCommand* command, buf::Buffer& out) {
  // A dynamic_cast of a null pointer gives null, so "no command" leaves here too and *command is
  // valid below.
  if (dynamic_cast<const protocol::CommandSwitchAccount*>(command) == nullptr) {
    return ErrUnknownCommand();
  }
  // Length and checksum precede the payload on the wire, so the payload must be finished first;
  // building it apart also keeps out untouched when the factory fails.
  buf::Buffer payload = buf::New();
  if (Error err = CommandSwitchAccountFactory().Marshal(*command, payload)) return err;
  const size_t len = static_cast<size_t>(payload.Len()) + kChecksumLen;
  if (len > kMaxCommandLen) return ErrCommandTooLarge();
  if (static_cast<size_t>(buf::kSize - out.Len()) < 2 + len) return ErrCommandTooLarge();
  uint8_t head[2 + kChecksumLen];
  head[0] = kCommandSwitchAccount;
  head[1] = static_cast<uint8_t>(len);
  PutUint32(head + 2, Authenticate(payload.Bytes()));
  out.Write(head);
  out.Write(payload.Bytes());
  return Error();
}

Result<std::shared_ptr<const protocol::ResponseCommand>> UnmarshalCommand(
    uint8_t id, std::span<const uint8_t> data) {
  if (data.size() <= kChecksumLen) return std::unexpected(newError("insufficient length"));
  std::span<const uint8_t> payload = data.subspan(kChecksumLen);
  // Compared before the id is looked at, so damaged data reports "invalid auth" even for an
  // unknown id.
  if (GetUint32(data.data()) != Authenticate(payload)) {
    return std::unexpected(newError("invalid auth"));
  }
  if (id != kCommandSwitchAccount) return std::unexpected(ErrUnknownCommand());
  return CommandSwitchAccountFactory().Unmarshal(payload);
}

}  // namespace norrix::proxy::quorm::encoding
