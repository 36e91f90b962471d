#pragma once
// Opens the configuration source named on the command line and reads it whole.

#include <functional>
#include <string>

#include "core/common/errors/errors.h"

namespace norrix::main::confloader {

// Reads a configuration source whole.
using ConfigFileLoader = std::function<Result<std::string>(const std::string& name)>;

// Sets the process-wide source hook (done once during start-up).
void SetConfigFileLoader(ConfigFileLoader loader);

// The source's bytes: through the hook, or standard input when no hook is set.
Result<std::string> LoadConfig(const std::string& name);

// Configurations are read whole; a larger source (or an endless one such as /dev/zero) fails
// instead of filling memory.
inline constexpr size_t kMaxConfigSize = 64u << 20;

// Reads a whole descriptor, at most kMaxConfigSize bytes; `path` names it in errors.
Result<std::string> ReadAllFd(int fd, const std::string& path);

// Reads a whole stream (standard input).
Result<std::string> ReadAllStdin();

}  // namespace norrix::main::confloader
