#pragma once

#include <cstdint>
#include <string>

namespace norrix::log {

// A lower value is more severe. Mirrors the protobuf enum norrix.core.common.log.Severity.
enum class Severity : int32_t {
  kUnknown = 0,
  kError = 1,
  kWarning = 2,
  kInfo = 3,
  kDebug = 4,
};

// "Unknown", "Error", "Warning", "Info", "Debug"; other values print as their number.
std::string SeverityName(Severity s);

}  // namespace norrix::log
