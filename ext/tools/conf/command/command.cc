/*
 * Works as a one-shot filter: standard input is read whole up to a size cap, compiled into a
 * protobuf message and serialized in memory, so nothing reaches standard output until every
 * earlier step has succeeded.
 */
#include "ext/tools/conf/command/command.h"

#include <unistd.h>

#include "core/common/common.h"
#include "ext/sysio/file.h"
#include "ext/tools/conf/serial/loader.h"

namespace norrix::tools::conf::command {

Error ConfigCommand::Execute(const std::vector<std::string>&) {
  auto input = sysio::ReadAll(STDIN_FILENO, kMaxConfigSize);
  if (!input) return newError("failed to parse json config").Base(input.error());
  auto config = serial::LoadJSONConfig(*input);
  if (!config) return newError("failed to parse json config").Base(config.error());
  std::string bytes;
  if (!config->SerializeToString(&bytes)) {
    // SerializeToString reports only a bool, so a cause is built here to keep this error chained
    // like the others.
    return newError("failed to marshal proto config").Base(errors::New("proto: serialize failed"));
  }
  if (Error e = sysio::WriteAll(STDOUT_FILENO, bytes)) {
    return newError("failed to write proto config").Base(e);
  }
  return {};
}

void Register() { common::Must(control::RegisterCommand(std::make_unique<ConfigCommand>())); }

}  // namespace norrix::tools::conf::command
