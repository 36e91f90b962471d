#pragma once

#include <string>

#include "core/common/errors/errors.h"

namespace norrix::main::confloader::external {

// "stdin:" reads standard input; "http://" and "https://" names are fetched by the control tool;
// anything else is a file path with environment variables expanded.
Result<std::string> LoadConfigFile(const std::string& name);

// Expands $NAME and ${NAME} (unset variables become empty).
std::string ExpandEnv(const std::string& s);

// Sets LoadConfigFile as the configuration source hook.
void Register();

}  // namespace norrix::main::confloader::external
