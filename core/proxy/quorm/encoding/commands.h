#pragma once
// Commands that a Quorm server sends its client in the response header.
//
// Framing of a command inside the response header:
//   id (1) | L = 4 + payload length (1) | FNV-1a of the payload (4, big-endian) | payload
// The only command is the switch-account command (id 1), whose payload is
//   host length h (1) | host text (h) | port (2) | UUID (16) | alter IDs (2) | level (1) |
//   minutes valid (1)
// so L = h + 27 and a host text may be at most 228 bytes long.

#include <cstdint>
#include <memory>
#include <span>

#include "core/common/buf/buffer.h"
#include "core/common/errors/errors.h"
#include "core/common/protocol/headers.h"

namespace norrix::proxy::quorm::encoding {

// The shared errors of command coding ("Command type mismatch.", "Unknown command.",
// "Command too large."), compared by identity.
const Error& ErrCommandTypeMismatch();
const Error& ErrUnknownCommand();
const Error& ErrCommandTooLarge();

// Codes the payload of one kind of command.
class CommandFactory {
 public:
  virtual ~CommandFactory() = default;
  // Appends the payload to out.
  virtual Error Marshal(const protocol::ResponseCommand& command, buf::Buffer& out) const = 0;
  virtual Result<std::shared_ptr<const protocol::ResponseCommand>> Unmarshal(
      std::span<const uint8_t> payload) const = 0;
};

class CommandSwitchAccountFactory final : public CommandFactory {
 public:
  // ErrCommandTypeMismatch() for any other command; ErrCommandTooLarge() for a host text that
  // cannot fit the command. Nothing is appended on failure.
  Error Marshal(const protocol::ResponseCommand& command, buf::Buffer& out) const override;
  // "insufficient length." when the payload ends before the minutes byte; bytes after it are
  // ignored. A host text is parsed as an address (an IP literal or a domain); h = 0 leaves the
  // host unset.
  Result<std::shared_ptr<const protocol::ResponseCommand>> Unmarshal(
      std::span<const uint8_t> payload) const override;
};

// Appends id, length, checksum and payload of the command to out, or appends nothing and fails:
// ErrUnknownCommand() for no command or one of an unknown kind, ErrCommandTooLarge() when L would
// pass 255, or the payload coder's error.
Error MarshalCommand(const protocol::ResponseCommand* command, buf::Buffer& out);

// The command of the given id from the L bytes that followed the length byte: "insufficient
// length" for 4 bytes or fewer, "invalid auth" when the checksum does not match,
// ErrUnknownCommand() for an unknown id, or the payload coder's error.
Result<std::shared_ptr<const protocol::ResponseCommand>> UnmarshalCommand(
    uint8_t id, std::span<const uint8_t> data);

}  // namespace norrix::proxy::quorm::encoding
