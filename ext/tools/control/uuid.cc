#include "core/common/uuid/uuid.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "core/common/common.h"
#include "ext/sysio/file.h"
#include "ext/tools/control/commands.h"

namespace norrix::tools::control {

Error UUIDCommand::Execute(const std::vector<std::string>&) {
  // The identifier is random either way; the version and variant bits make it a well-formed
  // random UUID for the tools that check them.
  const uuid::UUID id = uuid::New();
  std::array<uint8_t, uuid::UUID::kSize> b;
  std::copy(id.Bytes().begin(), id.Bytes().end(), b.begin());
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return sysio::WriteAll(STDOUT_FILENO, uuid::UUID(b).String() + "\n");
}

void RegisterUUID() { common::Must(RegisterCommand(std::make_unique<UUIDCommand>())); }

}  // namespace norrix::tools::control
