/*
 * Reads settings from environment variables and builds the program's file locations from them.
 * Each location getter makes a flag, takes its value or a default based on the executable's
 * directory, and joins a file name where one is needed. Paths are cleaned as text only, without
 * looking at the file system, so symbolic links are not resolved.
 */
#include "core/common/platform/platform.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

namespace norrix::platform {
namespace {

// Keeps a missing variable (nullopt) apart from one set to the empty string. An empty name counts
// as missing.
std::optional<std::string> LookupVar(const std::string& var) {
  if (var.empty()) return std::nullopt;
  const char* v = std::getenv(var.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> LookupFlag(const EnvFlag& f) {
  if (auto v = LookupVar(f.name)) return v;
  return LookupVar(f.alt_name);
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Strict decimal parse: optional sign, at least one digit, nothing else, within int32.
std::optional<int32_t> ParseInt32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  // The limit applies to the size without its sign: 2147483648 for negative numbers, one less for
  // positive ones. Checking after each digit also keeps v far from overflowing 64 bits.
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > limit) return std::nullopt;
  }
  return static_cast<int32_t>(negative ? -v : v);
}

}  // namespace

std::string EnvFlag::GetValue(const std::function<std::string()>& default_value) const {
  if (auto v = LookupFlag(*this)) return *v;
  // An empty std::function would throw when called, so it gives "" instead.
  return default_value ? default_value() : std::string();
}

int32_t EnvFlag::GetValueAsInt(int32_t default_value) const {
  auto v = LookupFlag(*this);
  if (!v) return default_value;
  // A value such as "12x" under the first name gives the default; alt_name is not tried then.
  return ParseInt32(*v).value_or(default_value);
}

bool EnvFlag::IsSet() const { return LookupFlag(*this).has_value(); }

EnvFlag NewEnvFlag(std::string_view name) {
  // For example, norrix.location.tool gets the alternative NORRIX_LOCATION_TOOL.
  return EnvFlag{std::string(name), NormalizeEnvName(name)};
}

std::string NormalizeEnvName(std::string_view name) {
  while (!name.empty() && IsSpace(name.front())) name.remove_prefix(1);
  while (!name.empty() && IsSpace(name.back())) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c == '.') {
      c = '_';
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

std::string ExecutableDir() {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    // readlink cuts a long path without an error, so a full buffer may hold only part of it. Only
    // a shorter result is accepted; otherwise the buffer doubles, up to 65536 bytes.
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      size_t slash = path.rfind('/');
      if (slash == std::string::npos) return ".";
      // Keeps the slash so that a program directly under the root gives "/"; an empty string would
      // clean to ".".
      return CleanPath(std::string_view(path).substr(0, slash + 1));
    }
    if (buf.size() >= 1 << 16) return "";
    buf.resize(buf.size() * 2);
  }
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the element before it. With none left it is kept in a relative path, so
      // "a/../../b" becomes "../b", and dropped in a rooted one, so "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  // Adding the separator to an empty dir would turn a relative name into a rooted path.
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

std::string GetToolLocation(std::string_view file) {
  // ExecutableDir is passed, not called, so it runs only when neither variable exists. If it
  // returns "", the result is the cleaned file name alone.
  std::string dir = NewEnvFlag("norrix.location.tool").GetValue(ExecutableDir);
  return JoinPath(dir, file);
}

std::string GetPluginDirectory() {
  // A value from the environment is returned as it stands; only the default passes through
  // JoinPath.
  return NewEnvFlag("norrix.location.plugin").GetValue([] {
    return JoinPath(ExecutableDir(), "plugins");
  });
}

std::string GetAssetLocation(std::string_view file) {
  return JoinPath(NewEnvFlag("norrix.location.asset").GetValue(ExecutableDir), file);
}

std::string GetConfigurationPath() {
  std::string dir = NewEnvFlag("norrix.location.config").GetValue(ExecutableDir);
  return JoinPath(dir, "config.json");
}

}  // namespace norrix::platform
