#pragma once
// Runs the control tool as a child process and collects its output.

#include <optional>
#include <string>
#include <vector>

#include "core/common/errors/errors.h"

namespace norrix::platform::ctlcmd {

inline constexpr errors::Component newError{"core/common/platform/ctlcmd"};

// Runs `norrixctl` (found in the tool location) with `args`, feeding `input` (when given) to its
// standard input, and returns its whole standard output. Blocks until the child has ended; the
// three streams are served together, so a child that writes a lot before reading all of its
// input cannot deadlock.
Result<std::string> Run(const std::vector<std::string>& args,
                        const std::optional<std::string>& input = std::nullopt);

// The same for an explicit program path (for tests).
Result<std::string> RunProgram(const std::string& path, const std::vector<std::string>& args,
                               const std::optional<std::string>& input);

}  // namespace norrix::platform::ctlcmd
