#pragma once
// The `config` command: JSON configuration on standard input, the serialized protobuf `Config`
// on standard output.

#include <string>

#include "ext/tools/control/command.h"

namespace norrix::tools::conf::command {

inline constexpr errors::Component newError{"ext/tools/conf/command"};

// Larger documents are refused before any parsing (memory stays bounded).
inline constexpr size_t kMaxConfigSize = 64u << 20;

class ConfigCommand : public control::Command {
 public:
  std::string Name() const override { return "config"; }
  control::Description Describe() const override {
    return {"Convert config among different formats.", {"norrixctl config"}};
  }
  // Arguments are ignored.
  Error Execute(const std::vector<std::string>& args) override;
};

void Register();

}  // namespace norrix::tools::conf::command
