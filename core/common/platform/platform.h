#pragma once
// Environment flags and the locations derived from them.
//
// A flag has a dotted lower-case name; because dotted names are awkward in shells, each flag is
// also looked up under an alternative name (upper case, dots replaced by underscores). Flags are
// read when asked for; nothing is cached here.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace norrix::platform {

struct EnvFlag {
  std::string name;
  // Consulted when no variable called `name` exists; empty means "no alternative".
  std::string alt_name;

  // The value of `name` when that variable exists (even when empty); else the value of
  // `alt_name` when that exists (even when empty); else what `default_value` produces. The
  // producer runs only when needed.
  std::string GetValue(const std::function<std::string()>& default_value) const;

  // The value as a decimal integer that fits in 32 signed bits (an optional sign, digits only).
  // A missing variable, or a value that does not parse, gives `default_value`.
  int32_t GetValueAsInt(int32_t default_value) const;

  // Whether a variable called `name` or `alt_name` exists, whatever its value (the empty text
  // included).
  bool IsSet() const;
};

// An EnvFlag named `name` with the alternative name NormalizeEnvName(name).
EnvFlag NewEnvFlag(std::string_view name);

// Trims surrounding white space, upper-cases, and replaces every "." with "_".
std::string NormalizeEnvName(std::string_view name);

// The control-tool directory (norrix.location.tool, default the executable's directory) joined
// with `file`.
std::string GetToolLocation(std::string_view file);

// norrix.location.plugin, or "plugins" beside the executable.
std::string GetPluginDirectory();

// The directory of the default configuration (norrix.location.config, default the executable's
// directory) joined with "config.json".
std::string GetConfigurationPath();

// The asset directory (norrix.location.asset, default the executable's directory, or "" when
// that cannot be found) joined with `file`; used by the control tool for its data files.
std::string GetAssetLocation(std::string_view file);

// The directory of the running executable, or "" when it cannot be determined.
std::string ExecutableDir();

// Joins the non-empty parts with "/" and cleans the result lexically (repeated separators, "."
// and ".." elements). Joining only empty parts gives "".
std::string JoinPath(std::string_view dir, std::string_view name);

// The shortest lexically equivalent path: "" becomes ".", a rooted ".." stays at "/".
std::string CleanPath(std::string_view path);

}  // namespace norrix::platform
