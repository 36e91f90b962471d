#pragma once

#include <string>
#include <vector>

namespace norrix::core {

inline constexpr const char* kProductName = "Norrix";
inline constexpr const char* kVersion = "4.6.0";
inline constexpr const char* kCodename = "Lodestar";
inline constexpr const char* kBuild = "20181122";

// The two version lines printed on every run.
std::vector<std::string> VersionStatement();

}  // namespace norrix::core
